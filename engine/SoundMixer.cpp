// Sound mixing: the limiter, volume, the denoise chunking and the mixing pass of the audio thread.
// Only the rings (own locks) and the switches and clock (atomics) are touched by other threads.
#include "engine/SoundMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/LogWriter.h"
#include "engine/RtmpStreamer/IRtmpStreamer.h"

namespace {

// Samples (of all channels) in one frame.
constexpr int kFrameValues = kSamplesPerFrame * kSoundChannels;
// Full scale of 16-bit sound as the limiter measures it, and the largest value it writes.
constexpr float kFullScale = 32768.0f;
constexpr float kMaxSample = 32767.0f;
// The limiter's gain recovers by this share of its distance to 1 on every sample.
constexpr float kGainRecovery = 32.0f;

}  // namespace

void MixInto(int16_t* frame, const int16_t* input, int count, float& gain) {
  if (frame == nullptr || input == nullptr || count <= 0) return;
  for (int i = 0; i < count; ++i) {
    float x = static_cast<float>(input[i] + frame[i]) / kFullScale * gain;
    if (x > 1.0f) {
      gain = 1.0f / x;
      x = 1.0f;
    } else if (x < -1.0f) {
      gain = -1.0f / x;
      x = -1.0f;
    }
    if (gain < 1.0f) gain += (1.0f - gain) / kGainRecovery;
    frame[i] = static_cast<int16_t>(x * kMaxSample);
  }
}

void ApplyVolume(int16_t* frame, int count, int volume, bool mute) {
  if (frame == nullptr || count <= 0) return;
  if (volume <= 0 || mute) {
    std::fill(frame, frame + count, int16_t{0});
  } else if (volume < 100) {
    for (int i = 0; i < count; ++i) frame[i] = static_cast<int16_t>(frame[i] * volume / 100);
  }
}

// ---------------------------------------------------------------------------------------------

SoundMixer::SoundMixer() : mix_(kFrameValues), scratch_(kFrameValues) {
  for (AudioRingBuffer& ring : rings_) ring.Initialise();
  rings_[kDesktop].SetMarginFrames(kDesktopMarginFrames);
}

AudioRingBuffer& SoundMixer::Ring(Input input) { return rings_[input]; }

int SoundMixer::Deliver(Input input, const uint8_t* data, int length, uint64_t atMs) {
  const int blocks = rings_[input].Write(data, length);
  clocks_[input].Arrived(atMs, rings_[input].Stored());
  return blocks;
}

void SoundMixer::ResetClock() {
  clock_.Reset();
  for (InputClock& clock : clocks_) clock.Reset();
}

bool SoundMixer::LivePosition(Input input, uint64_t atMs, double* position, uint64_t* liveSinceMs) {
  if (!clocks_[input].PositionAt(static_cast<double>(atMs), position, liveSinceMs)) return false;
  *position = AfterMargin(input, *position);
  return true;
}

int64_t SoundMixer::LivePictureStamp(uint64_t shownMs) {
  // The microphone leads while it delivers: the desktop sound is mixed in step with it (see
  // AlignInputs), unless it comes over a second later, when the presenter's voice goes with the
  // pictures rather than what the computer plays.
  // An input counts once its ring gives frames: a stray block from an input that otherwise says
  // nothing does not move the pictures.
  double positions[AudioClock::kInputs] = {-1, -1, -1};
  for (Input input : {kMicrophone, kDesktop}) {
    if (rings_[input].Primed() && LivePosition(input, shownMs, &positions[input])) break;
    positions[input] = -1;
  }
  return clock_.LivePictureStamp(shownMs, positions);
}

void SoundMixer::AlignInputs(uint64_t nowMs) {
  const Input inputs[] = {kMicrophone, kDesktop};
  double lead[2] = {};  // bytes from each ring's next frame to its sound captured now
  for (int k = 0; k < 2; ++k) {
    const Input input = inputs[k];
    double position = 0;
    uint64_t since = 0;
    if (!rings_[input].Primed() || !LivePosition(input, nowMs, &position, &since) ||
        nowMs < since + kAlignSettleMs) {
      return;
    }
    lead[k] = position - static_cast<double>(taken_[input] - silence_[input]);
  }
  const int sooner = lead[0] < lead[1] ? 0 : 1;
  const double gapMs = (lead[1 - sooner] - lead[sooner]) / kSoundBytesPerMs;
  if (gapMs <= kAlignWithinMs) return;
  if (gapMs > kMostAlignMs) {
    SC_LOG_INFO("SoundMixer::AlignInputs", "inputs %.0f ms apart: too far to align", gapMs);
    return;
  }
  // Whole samples of both channels.
  const int64_t bytes =
      static_cast<int64_t>(gapMs * kSoundBytesPerMs) / kSoundSampleBytes * kSoundSampleBytes;
  silence_[inputs[sooner]] += bytes;
  SC_LOG_INFO("SoundMixer::AlignInputs", "the %s is delayed by %.1f ms to meet the %s",
              sooner == 0 ? "microphone" : "desktop sound", gapMs,
              sooner == 0 ? "desktop sound" : "microphone");
}

int SoundMixer::SetDenoise(bool on) {
  if (!agc_) {
    wantDenoise_ = on;
  } else if (on) {
    wantDenoise_ = true;
  }
  denoise_ = on;
  return 0;
}

int SoundMixer::SetAGC(bool on) {
  if (!denoise_) {
    if (!on) {
      wantDenoise_ = false;
      wantAgc_ = false;
      agc_ = false;
      return 0;
    }
    wantDenoise_ = true;
  }
  wantAgc_ = on;
  agc_ = on;
  return 0;
}

void SoundMixer::ResetInputs() {
  for (AudioRingBuffer& ring : rings_) ring.Initialise();
  // The rings count their bytes afresh, and so does what the mixer takes of them.
  std::fill(std::begin(taken_), std::end(taken_), 0);
  std::fill(std::begin(silence_), std::end(silence_), 0);
}

void SoundMixer::Begin(uint64_t nowMs) {
  startMs_ = nowMs;
  frameIndex_ = 0;
  waiting_ = false;
  lagMs_ = 0;
  clock_.BeginFrames();
}

bool SoundMixer::AnyInputLate() {
  // The media file is not waited for: its player stops delivering whenever the presenter pauses
  // it, and it keeps its own pace.
  for (Input input : {kMicrophone, kDesktop}) {
    // What is left of a delay needs that much less of the ring.
    const int64_t wanted = kSoundFrameBytes - std::min<int64_t>(silence_[input], kSoundFrameBytes);
    if (wanted > 0 && rings_[input].Late(static_cast<int>(wanted))) return true;
  }
  return false;
}

uint64_t SoundMixer::Pass(uint64_t nowMs, IRtmpStreamer* out) {
  const uint64_t onTime = startMs_ + static_cast<uint64_t>(FrameDueMs(frameIndex_));
  const uint64_t due = onTime + lagMs_;
  if (nowMs < due) return due;
  const uint64_t lag = nowMs - onTime;
  if (AnyInputLate()) {
    if (lag < kMaxLagMs) {
      waiting_ = true;
      return nowMs + kLateRetryMs;
    }
    // Waited as long as it may: the late input is mixed as silence, and the schedule goes back to
    // its lag before the wait, so what the other inputs held meanwhile goes out at once.
    SC_LOG_INFO("SoundMixer::Pass", "an input stayed silent for %llu ms: it counts as stopped",
                static_cast<unsigned long long>(lag - lagMs_));
    waiting_ = false;
  } else if (waiting_) {
    SC_LOG_INFO("SoundMixer::Pass", "a late input was waited for: the mixer runs %llu ms behind",
                static_cast<unsigned long long>(lag));
    lagMs_ = lag;
    waiting_ = false;
  }

  AlignInputs(nowMs);
  if (!MixFrame(out, false)) return nowMs;
  return startMs_ + lagMs_ + static_cast<uint64_t>(FrameDueMs(frameIndex_));
}

bool SoundMixer::MixFrame(IRtmpStreamer* out, bool draining) {
  const bool wantDenoise = wantDenoise_;
  const bool wantAgc = wantAgc_;
  if (wantDenoise != appliedDenoise_ || wantAgc != appliedAgc_) {
    preprocessor_.Configure(wantDenoise, wantAgc);
    appliedDenoise_ = wantDenoise;
    appliedAgc_ = wantAgc;
  }

  std::fill(mix_.begin(), mix_.end(), int16_t{0});
  auto* scratchBytes = reinterpret_cast<uint8_t*>(scratch_.data());
  for (int i = 0; i < AudioClock::kInputs; ++i) {
    if (silence_[i] >= kSoundFrameBytes) {
      silence_[i] -= kSoundFrameBytes;  // a whole frame of the delay: nothing of this input
      continue;
    }
    // All or nothing: a ring short of a whole frame adds nothing to this one. Every input
    // delivers in bursts, so each keeps a margin before it is mixed (see ReadWithMargin). What is
    // left of a delay goes before the ring's sound. Draining takes what there is.
    const int delay = static_cast<int>(silence_[i]);
    const int wanted = kSoundFrameBytes - delay;
    int got = 0;
    if (!draining) {
      got = rings_[i].ReadWithMargin(scratchBytes + delay, wanted);
    } else {
      const int held =
          std::min(wanted, rings_[i].Available() / kSoundSampleBytes * kSoundSampleBytes);
      if (held > 0) got = rings_[i].Read(scratchBytes + delay, held);
    }
    if (got > 0) {
      std::memset(scratchBytes, 0, static_cast<size_t>(delay));
      std::memset(scratchBytes + delay + got, 0, static_cast<size_t>(wanted - got));
      taken_[i] += got;
      silence_[i] = 0;
      MixInto(mix_.data(), scratch_.data(), kFrameValues, gain_);
    }
  }
  auto* mixBytes = reinterpret_cast<uint8_t*>(mix_.data());
  const bool preprocess = denoise_ || agc_;
  if (preprocess && !preprocessor_.Process(mixBytes)) return false;
  ApplyVolume(mix_.data(), kFrameValues, volume_, mute_);

  const int64_t stamp = FrameStampMs(frameIndex_);
  const uint64_t dueMs = startMs_ + lagMs_ + static_cast<uint64_t>(FrameDueMs(frameIndex_));
  ++frameIndex_;
  if (out != nullptr) out->PushAudio(mixBytes, kSoundFrameBytes, stamp);
  // What the preprocessor holds goes out in the frames after this one, so the rings' sound is
  // that much further off.
  const int held = preprocess ? preprocessor_.Held() : 0;
  AudioClock::Taken taken;
  // Silence still to come before a ring's sound puts it that much further off too.
  for (int i = 0; i < AudioClock::kInputs; ++i) {
    taken.next[i] = static_cast<double>(taken_[i] - held - silence_[i]);
  }
  clock_.FrameMixed(stamp, dueMs, FrameStampMs(frameIndex_), taken);
  return true;
}

int SoundMixer::Drain(int64_t untilStamp, IRtmpStreamer* out) {
  // Only while every input that holds sound still does: the end of one input's sound is not
  // followed by silence where another's goes on (a muted microphone's, say).
  bool holding[AudioClock::kInputs] = {};
  for (int i = 0; i < AudioClock::kInputs; ++i) holding[i] = rings_[i].Available() > 0;
  int frames = 0;
  for (int tries = 0; tries < kMostDrainFrames && clock_.Now() < untilStamp; ++tries) {
    bool any = false, dry = false;
    for (int i = 0; i < AudioClock::kInputs; ++i) {
      if (!holding[i]) continue;
      any = true;
      dry = dry || rings_[i].Available() == 0;
    }
    if (!any || dry) break;
    if (MixFrame(out, true)) ++frames;
  }
  return frames;
}
