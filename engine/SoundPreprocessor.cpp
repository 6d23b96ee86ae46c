// The mix's noise suppression and automatic gain, and the chunking around them (audio thread).
#include "engine/SoundPreprocessor.h"

#include <algorithm>
#include <cstring>

#include "engine/LogWriter.h"
#include "engine/MediaFormat.h"

namespace {

// The preprocessor works on 20 ms blocks: 882 samples at 44100 Hz. The interleaved stereo frame
// goes through it as one signal, so a block is 1764 bytes.
constexpr int kPreprocessSamples = 882;
constexpr int kPreprocessBlockBytes = kPreprocessSamples * 2;
// How far noise is pushed down when denoising, in dB.
constexpr int kNoiseSuppressDb = -25;
// The loudness automatic gain aims for.
constexpr float kAgcLevel = 24000.0f;

}  // namespace

void AudioBlockChunker::Add(const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return;
  if (Pending() + length > kMaxPending) return;
  pending_.insert(pending_.end(), data, data + length);
}

std::vector<uint8_t> AudioBlockChunker::Take(int maxBlocks) {
  int blocks = Pending() / blockBytes_;
  if (maxBlocks >= 0) blocks = std::min(blocks, maxBlocks);
  const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(blocks) * blockBytes_;
  std::vector<uint8_t> out(pending_.begin(), end);
  pending_.erase(pending_.begin(), end);
  return out;
}

// ---------------------------------------------------------------------------------------------

SoundPreprocessor::SoundPreprocessor()
    : state_(speex_preprocess_state_init(kPreprocessSamples, kSoundRate)),
      blocks_(kPreprocessBlockBytes),
      frames_(kSoundFrameBytes) {
  SpeexPreprocessState* st = state_.get();
  if (st == nullptr) {
    SC_LOG_INFO("SoundPreprocessor::SoundPreprocessor", "%s", "noise preprocessor unavailable");
    return;
  }
  int off = 0;
  int suppress = kNoiseSuppressDb;
  float agcLevel = kAgcLevel;
  float zero = 0.0f;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agcLevel);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB_DECAY, &zero);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB_LEVEL, &zero);
}

void SoundPreprocessor::Configure(bool denoise, bool agc) {
  if (!state_) return;
  int d = denoise ? 1 : 0;
  int a = agc ? 1 : 0;
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_DENOISE, &d);
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_AGC, &a);
}

bool SoundPreprocessor::Denoising() {
  int on = 0;
  if (state_) speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_GET_DENOISE, &on);
  return on != 0;
}

bool SoundPreprocessor::AutomaticGain() {
  int on = 0;
  if (state_) speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_GET_AGC, &on);
  return on != 0;
}

bool SoundPreprocessor::Process(uint8_t* frame) {
  if (!state_) return true;  // nothing to preprocess with: the mix goes out as it is
  blocks_.Add(frame, kSoundFrameBytes);
  std::vector<uint8_t> whole = blocks_.Take(-1);
  int16_t block[kPreprocessSamples];
  for (size_t at = 0; at < whole.size(); at += kPreprocessBlockBytes) {
    std::memcpy(block, whole.data() + at, kPreprocessBlockBytes);
    speex_preprocess_run(state_.get(), block);
    std::memcpy(whole.data() + at, block, kPreprocessBlockBytes);
  }
  frames_.Add(whole.data(), static_cast<int>(whole.size()));
  std::vector<uint8_t> out = frames_.Take(1);
  if (out.empty()) return false;
  std::memcpy(frame, out.data(), kSoundFrameBytes);
  return true;
}
