// Noise suppression and automatic gain of the mixed sound (SpeexDSP), and the chunker that cuts
// the mix into the preprocessor's blocks and gathers its output into frames again. Only the audio
// thread configures and runs them.
#pragma once

#include <speex/speex_preprocess.h>

#include <cstdint>
#include <memory>
#include <vector>

// Cuts a stream of bytes into blocks of a fixed size. It holds at most kMaxPending bytes; bytes
// that would go beyond are dropped whole, so a consumer that falls behind cannot grow it.
class AudioBlockChunker {
 public:
  static constexpr int kMaxPending = 12288;

  explicit AudioBlockChunker(int blockBytes) : blockBytes_(blockBytes) {}
  // Appends length bytes, or drops them when they do not fit.
  void Add(const uint8_t* data, int length);
  // Takes whole blocks in arrival order, at most maxBlocks of them (every whole block when
  // maxBlocks is negative); empty when not one block is held.
  std::vector<uint8_t> Take(int maxBlocks);
  int Pending() const { return static_cast<int>(pending_.size()); }

 private:
  const int blockBytes_;
  std::vector<uint8_t> pending_;
};

// SpeexDSP noise suppression and automatic gain over 20 ms blocks. The state is not thread-safe:
// only the audio thread configures and runs it.
class SoundPreprocessor {
 public:
  SoundPreprocessor();
  SoundPreprocessor(const SoundPreprocessor&) = delete;
  SoundPreprocessor& operator=(const SoundPreprocessor&) = delete;

  void Configure(bool denoise, bool agc);
  // The settings as SpeexDSP itself reports them.
  bool Denoising();
  bool AutomaticGain();
  // Runs one mix frame through the preprocessor. The blocks it works on do not line up with the
  // frames, so processed sound is collected until a whole frame is ready: then frame is replaced
  // and the result is true; false means the caller should mix the next frame at once.
  bool Process(uint8_t* frame);
  // Bytes of sound taken in and not handed out yet.
  int Held() const { return blocks_.Pending() + frames_.Pending(); }

 private:
  struct StateCloser {
    void operator()(SpeexPreprocessState* s) const {
      if (s) speex_preprocess_state_destroy(s);
    }
  };
  std::unique_ptr<SpeexPreprocessState, StateCloser> state_;
  AudioBlockChunker blocks_;  // the mix cut into preprocessor blocks
  AudioBlockChunker frames_;  // processed blocks gathered into frames
};
