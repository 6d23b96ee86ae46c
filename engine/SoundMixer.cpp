// Sound mixing: the limiter, volume and the mixing pass of the audio thread, which takes each
// device input's sound through its resampler at the rate the input's clock measures. Only the
// rings and the input clocks (own locks), the switches (atomics) and the audio clock (own lock)
// are touched by other threads.
#include "engine/SoundMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/LogWriter.h"
#include "engine/RtmpStreamer/IRtmpStreamer.h"

namespace {

// Samples (of all channels) in one frame.
constexpr int kFrameValues = kSamplesPerFrame * kSoundChannels;
// A frame's length, exactly.
constexpr double kFrameMs = kSamplesPerFrame * 1000.0 / kSoundRate;
// Full scale of 16-bit sound as the limiter measures it, and the largest value it writes.
constexpr float kFullScale = 32768.0f;
constexpr float kMaxSample = 32767.0f;
// The limiter's gain recovers by this share of its distance to 1 on every sample.
constexpr float kGainRecovery = 32.0f;

const char* Name(int input) {
  switch (input) {
    case SoundMixer::kMicrophone:
      return "microphone";
    case SoundMixer::kDesktop:
      return "desktop sound";
    default:
      return "media file";
  }
}

int64_t SamplesIn(double ms) { return std::llround(ms * kSoundRate / 1000); }

}  // namespace

void MixInto(int16_t* frame, const int16_t* input, int count, float& gain) {
  if (frame == nullptr || input == nullptr || count <= 0) return;
  if (gain == 1.0f) {
    // While the gain is whole and no sum goes beyond full scale the limiter only scales, the
    // same for every sample: one pass the compiler turns into vector instructions, with the
    // results of the loop below to the bit.
    int lowest = 0, highest = 0;
    for (int i = 0; i < count; ++i) {
      const int sum = input[i] + frame[i];
      lowest = std::min(lowest, sum);
      highest = std::max(highest, sum);
    }
    if (lowest >= -32768 && highest <= 32768) {
      for (int i = 0; i < count; ++i) {
        const float x = static_cast<float>(input[i] + frame[i]) / kFullScale;
        frame[i] = static_cast<int16_t>(x * kMaxSample);
      }
      return;
    }
  }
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

SoundMixer::SoundMixer(const std::function<std::unique_ptr<IRateFilter>()>& filters)
    : mix_(kFrameValues), scratch_(kFrameValues), feed_(2 * kSoundFrameBytes) {
  for (auto& resampler : resamplers_) {
    resampler = std::make_unique<SoundResampler>(filters ? filters() : nullptr);
  }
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

void SoundMixer::ResetInputs() {
  for (AudioRingBuffer& ring : rings_) ring.Initialise();
  // The rings count their bytes afresh, and so does what the mixer takes of them.
  fileTaken_ = 0;
  for (int i = 0; i < kDevices; ++i) {
    resamplers_[i]->Restart();
    StopDevice(i);
  }
}

int64_t SoundMixer::LivePictureStamp(uint64_t shownMs) {
  // The microphone leads while it is mixed: the desktop sound is mixed in step with it, unless it
  // comes over a second later, when the presenter's voice goes with the pictures rather than what
  // the computer plays.
  double positions[AudioClock::kInputs] = {-1, -1, -1};
  bool mixed = false;
  for (Input input : {kMicrophone, kDesktop}) {
    if (mixing_[input] &&
        clocks_[input].PositionAt(static_cast<double>(shownMs), &positions[input])) {
      mixed = true;
      break;
    }
    positions[input] = -1;
  }
  // Until pictures have followed a mixed input, the run's first pictures foresee where the sound of
  // their instant goes once its input is mixed: after what its ring still gathers, from the
  // input's first block on.
  if (!mixed && !clock_.FollowedAMixedInput()) {
    for (Input input : {kMicrophone, kDesktop}) {
      double position = 0;
      if (clocks_[input].PositionAt(static_cast<double>(shownMs), &position)) {
        positions[input] = AfterMargin(input, position);
        break;
      }
    }
  }
  return clock_.LivePictureStamp(shownMs, positions, mixed);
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

// ---------------------------------------------------------------------------------------------
// The audio thread

void SoundMixer::Begin(uint64_t nowMs) {
  startMs_ = nowMs;
  frameIndex_ = 0;
  waiting_ = false;
  lagMs_ = 0;
  clock_.BeginFrames();
  // A new schedule: the devices start afresh on it.
  for (int i = 0; i < kDevices; ++i) StopDevice(i);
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
    // However late this thread itself woke, the wait kept is at most the cap.
    KeepLag(std::min(lag, kMaxLagMs));
    waiting_ = false;
  }
  if (!MixFrame(out, nullptr)) return nowMs;
  return startMs_ + lagMs_ + static_cast<uint64_t>(FrameDueMs(frameIndex_));
}

bool SoundMixer::AnyInputLate() {
  // The media file is not waited for: its player stops delivering whenever the presenter pauses
  // it, and it keeps its own pace.
  for (int i = 0; i < kDevices; ++i) {
    const int samples = DeviceSamples(i);
    if (mixing_[i] && samples > 0 && rings_[i].Late(resamplers_[i]->BytesWanted(samples))) {
      return true;
    }
  }
  return false;
}

void SoundMixer::KeepLag(uint64_t lagMs) {
  // Every device's sound is now that much further from its capture when it is mixed: that is the
  // margin the wait bought, not a drift to steer away.
  const double added = static_cast<double>(lagMs - lagMs_);
  for (int i = 0; i < kDevices; ++i) {
    if (mixing_[i]) clocks_[i].Shift(added);
  }
  lagMs_ = lagMs;
  SC_LOG_INFO("SoundMixer::Pass", "a late input was waited for: the mixer runs %llu ms behind",
              static_cast<unsigned long long>(lagMs));
}

bool SoundMixer::MixFrame(IRtmpStreamer* out, const bool* drained) {
  const bool wantDenoise = wantDenoise_;
  const bool wantAgc = wantAgc_;
  if (wantDenoise != appliedDenoise_ || wantAgc != appliedAgc_) {
    preprocessor_.Configure(wantDenoise, wantAgc);
    appliedDenoise_ = wantDenoise;
    appliedAgc_ = wantAgc;
  }

  std::fill(mix_.begin(), mix_.end(), int16_t{0});
  const double frameMs =
      static_cast<double>(startMs_ + lagMs_) + static_cast<double>(frameIndex_) * kFrameMs;
  MixDevices(frameMs, drained);
  MixFile(drained);

  auto* mixBytes = reinterpret_cast<uint8_t*>(mix_.data());
  const bool preprocess = denoise_ || agc_;
  if (preprocess && !preprocessor_.Process(mixBytes)) return false;
  ApplyVolume(mix_.data(), kFrameValues, volume_, mute_);

  const int64_t stamp = FrameStampMs(frameIndex_);
  const uint64_t dueMs = startMs_ + lagMs_ + static_cast<uint64_t>(FrameDueMs(frameIndex_));
  ++frameIndex_;
  if (out != nullptr) out->PushAudio(mixBytes, kSoundFrameBytes, stamp);

  // What the preprocessor holds goes out in the frames after this one, and a delay still to come
  // before an input's sound goes out before it: that sound is that much further off.
  const int held = preprocess ? preprocessor_.Held() : 0;
  AudioClock::Taken taken;
  taken.next[kMediaFile] = static_cast<double>(fileTaken_ - held);
  for (int i = 0; i < kDevices; ++i) {
    const double ratio = resamplers_[i]->Ratio();
    const double ahead = static_cast<double>(held + silence_[i] * kSoundSampleBytes);
    taken.ratio[i] = ratio;
    taken.next[i] = resamplers_[i]->NextPosition() - ahead * ratio;
  }
  clock_.FrameMixed(stamp, dueMs, FrameStampMs(frameIndex_), taken);
  return true;
}

void SoundMixer::MixDevices(double frameMs, const bool* drained) {
  const bool draining = drained != nullptr;
  bool ready[kDevices] = {};
  for (int i = 0; i < kDevices; ++i) {
    const int samples = DeviceSamples(i);
    if (draining) {
      ready[i] = samples > 0 && drained[i];  // a whole frame, ready or not (see Drain)
    } else if (samples > 0) {
      // Once a pass: the ring counts its margin in passes.
      ready[i] = rings_[i].ReadyFor(resamplers_[i]->BytesWanted(samples));
    }
  }
  if (!draining) {
    for (int i = 0; i < kDevices; ++i) {
      if (!ready[i] || mixing_[i]) continue;
      // The other input has begun to deliver and will soon be mixed too: both start together.
      const int other = 1 - i;
      double position = 0;
      if (!mixing_[other] && !ready[other] && clocks_[other].PositionAt(frameMs, &position)) {
        if (readySinceMs_[i] < 0) readySinceMs_[i] = frameMs;
        if (frameMs < readySinceMs_[i] + static_cast<double>(kAlignWaitMs)) {
          ready[i] = false;
          continue;
        }
      }
      StartDevice(i, frameMs);
    }
  }

  for (int i = 0; i < kDevices; ++i) {
    const int samples = DeviceSamples(i);
    if (samples == 0) {
      silence_[i] -= kSamplesPerFrame;  // a whole frame of delay: nothing of this input
      continue;
    }
    if (!ready[i]) {
      if (mixing_[i] && !draining) StopDevice(i);  // ran dry
      continue;
    }
    const int delay = kSamplesPerFrame - samples;
    const int wanted =
        std::min(resamplers_[i]->BytesWanted(samples), static_cast<int>(feed_.size()));
    const int got = rings_[i].Read(feed_.data(), wanted);
    resamplers_[i]->Feed(feed_.data(), got);
    const double position = resamplers_[i]->NextPosition();
    std::fill(scratch_.begin(), scratch_.begin() + delay * kSoundChannels, int16_t{0});
    resamplers_[i]->Produce(scratch_.data() + delay * kSoundChannels, samples);
    silence_[i] = 0;
    MixInto(mix_.data(), scratch_.data(), kFrameValues, gain_);
    // How far the sound taken lies from its capture, as the frame plays it: the clock's rate
    // correction keeps that where it was set.
    double distance = 0;
    const double playsAt = frameMs + delay * 1000.0 / kSoundRate;
    if (!draining && Distance(i, playsAt, position, &distance)) {
      resamplers_[i]->SetRatio(clocks_[i].Steer(distance, kFrameMs));
    }
  }
}

void SoundMixer::MixFile(const bool* drained) {
  // The media file's player paces it by the machine's clock itself: its ring is taken as it
  // comes, all or nothing a frame, after its margin; a drain takes its whole frame.
  auto* scratchBytes = reinterpret_cast<uint8_t*>(scratch_.data());
  int got = 0;
  if (drained == nullptr) {
    got = rings_[kMediaFile].ReadWithMargin(scratchBytes, kSoundFrameBytes);
  } else if (drained[kMediaFile]) {
    got = rings_[kMediaFile].Read(scratchBytes, kSoundFrameBytes);
  }
  if (got == 0) return;
  fileTaken_ += got;
  MixInto(mix_.data(), scratch_.data(), kFrameValues, gain_);
}

void SoundMixer::StartDevice(int input, double frameMs) {
  SoundResampler& resampler = *resamplers_[input];
  double distance = 0;
  if (!Distance(input, frameMs, resampler.NextPosition(), &distance)) {
    distance = rings_[input].Available() / kSoundBytesPerMs;
  }
  double setPoint = distance;
  const int other = 1 - input;
  if (mixing_[other]) {
    // Positive: this input's sound of an instant comes sooner than the other's.
    const double gap = clocks_[other].SetPoint() - distance;
    if (std::abs(gap) > kMostAlignMs) {
      // Said once; and once more when either leaves the frames.
      SC_LOG_INFO("SoundMixer::StartDevice",
                  "the %s and the %s are %.0f ms apart: too far to align", Name(input), Name(other),
                  std::abs(gap));
      apart_ = true;
    } else if (gap > 0) {
      silence_[input] += SamplesIn(gap);
      setPoint += gap;
    } else if (gap < 0) {
      // Once, as this input joins: the other's sound waits for it.
      silence_[other] += SamplesIn(-gap);
      clocks_[other].Shift(-gap);
      SC_LOG_INFO("SoundMixer::StartDevice", "the %s is delayed by %.1f ms to meet the %s",
                  Name(other), -gap, Name(input));
    }
  }
  clocks_[input].Hold(setPoint);
  resampler.SetRatio(clocks_[input].Rate());
  mixing_[input] = true;
  readySinceMs_[input] = -1;
  SC_LOG_INFO("SoundMixer::StartDevice", "the %s is mixed %.1f ms after its capture", Name(input),
              setPoint);
}

void SoundMixer::StopDevice(int input) {
  if (apart_ && mixing_[input]) {
    SC_LOG_INFO("SoundMixer::StopDevice", "the %s stopped: the inputs are no longer mixed apart",
                Name(input));
    apart_ = false;
  }
  mixing_[input] = false;
  clocks_[input].Release();
  readySinceMs_[input] = -1;
  silence_[input] = 0;
}

int SoundMixer::FrameBytes(int input) const {
  if (input == kMediaFile) return kSoundFrameBytes;
  return resamplers_[input]->BytesWanted(DeviceSamples(input));
}

bool SoundMixer::Distance(int input, double atMs, double position, double* distanceMs) const {
  double captured = 0;
  if (!clocks_[input].PositionAt(atMs, &captured)) return false;
  *distanceMs = (captured - position) / kSoundBytesPerMs;
  return true;
}

int SoundMixer::Drain(int64_t untilStamp, IRtmpStreamer* out) {
  // The inputs that hold sound now; one that begins delivering meanwhile is not joined to them.
  bool holding[AudioClock::kInputs] = {};
  for (int i = 0; i < AudioClock::kInputs; ++i) holding[i] = rings_[i].Available() > 0;
  int frames = 0;
  for (int tries = 0; tries < kMostDrainFrames && clock_.Now() < untilStamp; ++tries) {
    // Only while every input that holds sound still has a whole frame: the end of one input's
    // sound is not followed by silence where another's goes on (a muted microphone's, say), and
    // the sources still deliver meanwhile, so a frame filled out with silence could be followed
    // by the rest of its sound: a hole.
    bool any = false, whole = true;
    for (int i = 0; i < AudioClock::kInputs; ++i) {
      if (!holding[i]) continue;
      any = true;
      whole = whole && rings_[i].Available() >= FrameBytes(i);
    }
    if (!any || !whole) break;
    if (MixFrame(out, holding)) ++frames;
  }
  return frames;
}
