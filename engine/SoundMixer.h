// The engine's sound: three input rings mixed through a soft limiter, optional noise suppression
// and automatic gain, volume and mute, and the audio clock that stamps sound and pictures alike.
// The sources' threads write the rings, the host thread sets the switches (atomics), any thread
// reads the clock; everything else belongs to the audio thread, which alone runs Begin and Pass.
#pragma once

#include <speex/speex_preprocess.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/AudioRingBuffer.h"

class IRtmpStreamer;

// Sound frames are 1024 samples: at 44100 Hz that is 23.22 ms, so the clock counts samples, not
// milliseconds, and never accumulates rounding.
constexpr int kSamplesPerFrame = 1024;
constexpr int kSoundRate = 44100;
constexpr int kSoundChannels = 2;
// One frame of the engine's 16-bit stereo sound.
constexpr int kSoundFrameBytes = kSamplesPerFrame * kSoundChannels * 2;

// Milliseconds after the start of a run at which frame k (from 0) is due.
constexpr int64_t FrameDueMs(int64_t k) { return k * kSamplesPerFrame * 1000 / kSoundRate; }
// The time stamp of frame k: the time its last sample ends.
constexpr int64_t FrameStampMs(int64_t k) { return FrameDueMs(k + 1); }

// Adds count 16-bit samples of input into frame through the soft limiter. gain carries over
// from sample to sample and call to call: an overload pulls it down to just fit, and it then
// recovers by 1/32 of its distance to 1 per sample.
void MixInto(int16_t* frame, const int16_t* input, int count, float& gain);

// Volume in per cent: 0 or mute silences, below 100 scales down (truncating towards zero), 100
// and above leaves the sound as it is.
void ApplyVolume(int16_t* frame, int count, int volume, bool mute);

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

// The engine's one time line: the stamp of the last sound frame handed out, and from it the stamps
// of pictures. Frames follow each other every 23.22 ms, pictures every 33 ms or so, so a picture
// takes the clock as it stood at the instant it was grabbed: the last frame's stamp plus the
// milliseconds since that frame was due, never beyond the next frame's stamp (a late or stalled
// mixer holds the pictures back with the sound), and always at least 1 ms after the picture
// before, since a muxer drops or refuses pictures whose stamps do not rise.
// The audio thread reports frames; the picture threads (the video thread, a camera's or a media
// file's delivery thread, one source at a time) take stamps. One lock keeps a frame's stamp and
// due time together and the pictures' stamps in order.
class AudioClock {
 public:
  // A new run: no frame and no picture yet. Before the engine threads start.
  void Reset();
  // The audio thread begins its frames afresh; pictures keep rising from where they are.
  void BeginFrames();
  // Audio thread: a frame stamped `stamp`, due at dueMs, was handed out; the next one will be
  // stamped nextStamp.
  void FrameMixed(int64_t stamp, uint64_t dueMs, int64_t nextStamp);
  // The last frame's stamp; 0 before the first frame of a run.
  int64_t Now() const;
  // The stamp of a picture grabbed at grabMs (the clock the mixer is paced by).
  int64_t PictureStamp(uint64_t grabMs);

 private:
  mutable std::mutex mu_;
  bool mixed_ = false;        // a frame of this run was handed out
  int64_t stamp_ = 0;         // of the last frame
  uint64_t dueMs_ = 0;        // when the last frame was due
  int64_t nextStamp_ = 0;     // of the frame after it
  int64_t lastPicture_ = -1;  // the last picture's stamp; -1 before the first
};

class SoundMixer {
 public:
  enum Input { kMicrophone, kDesktop, kMediaFile };
  // The desktop sound passes through the sound server twice (played, then recorded from the
  // sink's monitor) in blocks of 20 ms, and a busy server holds them back for up to about 150 ms
  // now and then; with the margin of the other inputs every such stall would be a gap. Its ring
  // keeps this many frames (186 ms) in hand instead.
  static constexpr int kDesktopMarginFrames = 8;
  // A device input (the microphone, the desktop sound) that has been delivering but is short of a
  // frame is late, not gone: on a busy machine its capture thread, or the sound server's, waits
  // for a core, and a source with a long period hands over its sound in blocks of up to two
  // seconds whose arrival wanders by tens of milliseconds. The mixer then waits for it instead of
  // mixing silence, and keeps the delay: from then on it runs that much behind its first
  // schedule, so the late input's ring (and every other) holds that much more, and the same
  // lateness is absorbed without waiting again. The delay grows only this far; an input that stays
  // silent longer counts as stopped: it is mixed as silence (and primes afresh), and what the
  // others held meanwhile is mixed at once.
  static constexpr uint64_t kMaxLagMs = 300;
  // How often a waiting mixer looks again: well inside a sound frame.
  static constexpr uint64_t kLateRetryMs = 1;

  SoundMixer();
  SoundMixer(const SoundMixer&) = delete;
  SoundMixer& operator=(const SoundMixer&) = delete;

  // The input's ring; its writer is the source's own thread.
  AudioRingBuffer& Ring(Input input);

  // Switches, set on the host thread and applied by the audio thread before its next frame.
  void SetVolume(int volume) { volume_ = volume; }
  void SetMute(bool mute) { mute_ = mute; }
  int Volume() const { return volume_; }
  bool Mute() const { return mute_; }
  // The preprocessor denoises while either switch is on and applies automatic gain while the
  // automatic-gain switch is on. Both return 0.
  int SetDenoise(bool on);
  int SetAGC(bool on);
  bool Denoise() const { return denoise_; }
  bool Agc() const { return agc_; }

  // The stamp of the last frame handed out, in milliseconds.
  int64_t Clock() const { return clock_.Now(); }
  // The stamp of a picture grabbed at grabMs: the clock at that instant (see AudioClock).
  int64_t PictureStamp(uint64_t grabMs) { return clock_.PictureStamp(grabMs); }
  // Back to 0 for a new run, before the engine threads start.
  void ResetClock() { clock_.Reset(); }
  // Empties the rings for a new run, before the sources and the engine threads start: nothing of
  // the last run is mixed into the next.
  void ResetInputs();
  // The input's writer has stopped (the desktop sound switched off): what its ring holds is
  // mixed, and then it is no longer waited for (see kMaxLagMs). Its next write undoes this.
  void InputEnded(Input input) { rings_[input].EndOfInput(); }

  // What the sound of a frame went through before it was mixed, for stamping pictures against
  // it; any thread. The samples an input's ring holds beyond what the mixer has taken (at the
  // instant of the call), and how far the mixer runs behind its first schedule after waiting for
  // late inputs (0 at the start of a run, at most kMaxLagMs).
  int HeldSamples(Input input) { return rings_[input].Available() / (kSoundChannels * 2); }
  uint64_t LagMs() const { return lagMs_; }

  // Audio thread. Begin starts a run whose frame 0 is due at nowMs. Pass mixes and hands out
  // every frame due at nowMs (one per call) and returns when the next one is due: nowMs itself
  // when the preprocessor wants another frame at once, kLateRetryMs later while it waits for a
  // late input.
  void Begin(uint64_t nowMs);
  uint64_t Pass(uint64_t nowMs, IRtmpStreamer* out);

  // Audio thread (tests look at it between passes).
  SoundPreprocessor& Preprocessor() { return preprocessor_; }
  float Gain() const { return gain_; }

 private:
  // A device input is late (see kMaxLagMs).
  bool AnyInputLate();

  AudioRingBuffer rings_[3];

  std::atomic<int> volume_{100};
  std::atomic<bool> mute_{false};
  std::atomic<bool> denoise_{false};
  std::atomic<bool> agc_{false};
  // What the preprocessor is to do, from the two switches; applied on the audio thread.
  std::atomic<bool> wantDenoise_{false};
  std::atomic<bool> wantAgc_{false};
  AudioClock clock_;

  // Audio thread only. The gain and the preprocessor's pending sound carry over between runs.
  SoundPreprocessor preprocessor_;
  bool appliedDenoise_ = false;
  bool appliedAgc_ = false;
  float gain_ = 1.0f;
  uint64_t startMs_ = 0;
  int64_t frameIndex_ = 0;
  bool waiting_ = false;  // the frame due waits for a late input
  // Written by the audio thread only; the due time of frame k is startMs_ + lag + its due time.
  std::atomic<uint64_t> lagMs_{0};
  std::vector<int16_t> mix_, scratch_;
};
