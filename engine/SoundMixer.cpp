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
  // Only this thread writes the ring: its count before the write is where the block begins.
  const int64_t from = rings_[input].Stored();
  const int blocks = rings_[input].Write(data, length);
  clocks_[input].Arrived(atMs, from, rings_[input].Stored());
  return blocks;
}

void SoundMixer::InputEnded(Input input) {
  rings_[input].EndOfInput();
  if (input == kMediaFile) return;
  // The writer has stopped: what the ring holds now is all of its sound. A second end before the
  // audio thread took the first keeps the first: what came between is an earlier run too.
  int64_t none = -1;
  endAt_[input].compare_exchange_strong(none, rings_[input].Stored());
  clocks_[input].EndRun();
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
    resamplers_[i]->Restart(0);
    StopDevice(i);
    endAt_[i] = -1;
    lastPlaceMs_[i] = -1;
  }
}

int64_t SoundMixer::LivePictureStamp(uint64_t shownMs) {
  // The microphone leads while it is mixed: the desktop sound is mixed in step with it, unless it
  // comes over a second later, when the presenter's voice goes with the pictures rather than what
  // the computer plays.
  double positions[AudioClock::kInputs] = {-1, -1, -1};
  bool mixed = false;
  for (Input input : {kMicrophone, kDesktop}) {
    if (Followed(input) &&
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
  clock_.BeginFrames();
  // A new schedule: the devices start afresh on it.
  for (int i = 0; i < kDevices; ++i) StopDevice(i);
}

uint64_t SoundMixer::Pass(uint64_t nowMs, IRtmpStreamer* out) {
  const uint64_t due = startMs_ + static_cast<uint64_t>(FrameDueMs(frameIndex_));
  if (nowMs < due) return due;
  if (AnyInputLate()) {
    waitedMs_ = waiting_ ? waitedMs_ + std::min(nowMs - lastLookMs_, kMostCountedLookMs) : 0;
    waiting_ = true;
    lastLookMs_ = nowMs;
    if (waitedMs_ < kMostWaitMs) return nowMs + kLateRetryMs;
    for (int i = 0; i < kDevices; ++i) {
      if (Late(i)) LeaveDevice(i);
    }
  }
  waiting_ = false;
  if (!MixFrame(out, nullptr)) return nowMs;
  return startMs_ + static_cast<uint64_t>(FrameDueMs(frameIndex_));
}

bool SoundMixer::Late(int input) {
  // The media file is not waited for: its player stops delivering whenever the presenter pauses
  // it, and it keeps its own pace. Nor is the rest of an ended writer's sound.
  const int samples = DeviceSamples(input);
  return mixing_[input] && samples > 0 && endAt_[input] < 0 &&
         rings_[input].Late(resamplers_[input]->BytesWanted(samples));
}

bool SoundMixer::AnyInputLate() {
  for (int i = 0; i < kDevices; ++i) {
    if (Late(i)) return true;
  }
  return false;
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
      static_cast<double>(startMs_) + static_cast<double>(frameIndex_) * kFrameMs;
  MixDevices(frameMs, drained);
  MixFile(drained);

  auto* mixBytes = reinterpret_cast<uint8_t*>(mix_.data());
  const bool preprocess = denoise_ || agc_;
  if (preprocess && !preprocessor_.Process(mixBytes)) return false;
  ApplyVolume(mix_.data(), kFrameValues, volume_, mute_);

  const int64_t stamp = FrameStampMs(frameIndex_);
  const uint64_t dueMs = startMs_ + static_cast<uint64_t>(FrameDueMs(frameIndex_));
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
  // Bytes still to mix of a writer that ended; -1: its writer goes on.
  int64_t left[kDevices] = {-1, -1};
  for (int i = 0; i < kDevices; ++i) {
    const int64_t endAt = endAt_[i];
    if (endAt >= 0) {
      left[i] = std::max<int64_t>(0, endAt - rings_[i].Taken());
      if (!mixing_[i] || left[i] == 0) {
        DropEnded(i, endAt);
        left[i] = -1;
      }
    }
    const int samples = DeviceSamples(i);
    if (draining) {
      ready[i] = samples > 0 && drained[i];  // a whole frame, ready or not (see Drain)
    } else if (left[i] > 0) {
      ready[i] = true;  // down to its last sample, a whole frame or not
    } else if (samples > 0) {
      // Once a pass: the ring counts its margin in passes.
      ready[i] = rings_[i].ReadyFor(resamplers_[i]->BytesWanted(samples));
    }
  }
  if (!draining) JoinDevices(frameMs, ready);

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
    int wanted = std::min(resamplers_[i]->BytesWanted(samples), static_cast<int>(feed_.size()));
    if (left[i] > 0) {
      wanted = static_cast<int>(std::min<int64_t>(wanted, left[i])) / kSoundSampleBytes *
               kSoundSampleBytes;
    }
    const int got = rings_[i].Read(feed_.data(), wanted);
    resamplers_[i]->Feed(feed_.data(), got);
    const double position = resamplers_[i]->NextPosition();
    std::fill(scratch_.begin(), scratch_.begin() + delay * kSoundChannels, int16_t{0});
    resamplers_[i]->Produce(scratch_.data() + delay * kSoundChannels, samples);
    silence_[i] = 0;
    MixInto(mix_.data(), scratch_.data(), kFrameValues, gain_);
    if (left[i] > 0) {
      // The end of its writer's sound: what follows in the ring is its next run.
      if (got >= left[i] - (kSoundSampleBytes - 1)) DropEnded(i, endAt_[i]);
      continue;
    }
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

void SoundMixer::JoinDevices(double frameMs, bool* ready) {
  // Each input that may join: beside the other it may as soon as it delivers (its place is the
  // other's, not its margin: a stalled server's backlog goes at once), else once its ring has its
  // margin.
  bool joining[kDevices] = {};
  for (int i = 0; i < kDevices; ++i) {
    if (mixing_[i] || !(ready[i] || (Followed(1 - i) && rings_[i].Available() > 0))) continue;
    if (readySinceMs_[i] < 0) {
      // What it needs: the sound it has yet to hand over, and its margin in hand; what its ring
      // holds beyond that (a first block of sound played before going live, a stalled server's
      // backlog) is too old to be heard. Sound written straight into its ring, not noted on its
      // time line, is taken as it stands.
      AudioRingBuffer& ring = rings_[i];
      double captured = 0;
      const bool timed = clocks_[i].PositionAt(frameMs, &captured);
      const double coming =
          timed ? std::max(0.0, captured - static_cast<double>(ring.Stored())) : 0;
      readySinceMs_[i] = frameMs;
      neededMs_[i] = timed ? (coming + ring.MarginBytes(kSoundFrameBytes)) / kSoundBytesPerMs
                           : ring.Available() / kSoundBytesPerMs;
      // Alone at its first start it is mixed from the oldest its ring holds of its run, as the
      // run's first pictures foresee (see LivePictureStamp).
      const int64_t from = std::max(ring.Taken(), clocks_[i].RunFrom());
      firstDistanceMs_[i] =
          timed ? (captured - static_cast<double>(from)) / kSoundBytesPerMs : neededMs_[i];
      leastMs_[i] =
          (coming + ring.LargestWrite() + kSoundFrameBytes) / kSoundBytesPerMs - kRoutineWaitMs;
    }
    joining[i] = true;
  }
  for (int i = 0; i < kDevices; ++i) {
    if (!joining[i]) continue;
    const int other = 1 - i;
    const bool waited = frameMs >= readySinceMs_[i] + static_cast<double>(kAlignWaitMs);
    // Where it is mixed should it not go to its place.
    const double own = std::max(neededMs_[i], leastMs_[i]);
    if (Followed(other)) {
      // Beside the other, where the other's sound of the same instant goes.
      const double place = clocks_[other].SetPoint();
      if (std::abs(own - place) > kMostAlignMs) {
        // Said once; and once more when either leaves the frames.
        SC_LOG_INFO("SoundMixer::StartDevice",
                    "the %s and the %s are %.0f ms apart: too far to align", Name(i), Name(other),
                    std::abs(own - place));
        apart_ = true;
      } else if (leastMs_[i] <= place) {
        if (StartDevice(i, frameMs, place)) {
          ready[i] = true;
          continue;
        }
        if (!waited) {
          ready[i] = false;  // its sound of that instant is on its way
          continue;
        }
        SC_LOG_INFO("SoundMixer::StartDevice", "the %s comes too late for the %s: %.0f ms apart",
                    Name(i), Name(other), own - place);
        apart_ = true;
      } else if (frameMs - static_cast<double>(startMs_) < kMeetWithinMs) {
        // Once, in the run's first seconds: the other's sound waits for it.
        silence_[other] += SamplesIn(own - place);
        clocks_[other].Shift(own - place);
        lastPlaceMs_[other] += own - place;
        SC_LOG_INFO("SoundMixer::StartDevice", "the %s is delayed by %.1f ms to meet the %s",
                    Name(other), own - place, Name(i));
      } else {
        SC_LOG_INFO("SoundMixer::StartDevice",
                    "the %s hands over too much at once to be mixed with the %s: %.0f ms apart",
                    Name(i), Name(other), own - place);
        apart_ = true;
      }
      ready[i] = StartDevice(i, frameMs, own);
      continue;
    }
    double place = neededMs_[i];
    double position = 0;
    if (joining[other]) {
      // Both start now, where the later of the two can (the other then joins this one).
      if (std::abs(place - neededMs_[other]) <= kMostAlignMs) {
        place = std::max(place, neededMs_[other]);
      }
    } else if (!mixing_[other] && clocks_[other].PositionAt(frameMs, &position) && !waited) {
      // The other has begun to deliver and will soon be mixed too: both start together.
      ready[i] = false;
      continue;
    } else if (lastPlaceMs_[i] < 0) {
      place = firstDistanceMs_[i];
    } else {
      // Alone, back where it was before it left, as the pictures that follow it are.
      if (StartDevice(i, frameMs, lastPlaceMs_[i])) {
        ready[i] = true;
        continue;
      }
      if (!waited) {
        ready[i] = false;
        continue;
      }
      place = own;
    }
    ready[i] = StartDevice(i, frameMs, place);
  }
}

bool SoundMixer::StartDevice(int input, double frameMs, double setPointMs) {
  AudioRingBuffer& ring = rings_[input];
  SoundResampler& resampler = *resamplers_[input];
  const double at = CapturedAt(input, frameMs - setPointMs, frameMs);
  // Its sound from that instant on, in whole samples; none before its run began, nor before what
  // the ring still holds: silence until its first sound's place comes.
  const int64_t taken = ring.Taken();
  const int64_t from = std::max(taken, clocks_[input].RunFrom());
  int64_t start = std::llround(at / kSoundSampleBytes) * kSoundSampleBytes;
  int64_t silence = 0;
  if (start < from) {
    silence =
        SamplesIn(static_cast<double>(from - start) / (kSoundBytesPerMs * clocks_[input].Rate()));
    start = from;
  }
  resampler.Restart(start);
  resampler.SetRatio(clocks_[input].Rate());
  const int sound =
      kSamplesPerFrame - static_cast<int>(std::min<int64_t>(silence, kSamplesPerFrame));
  if (ring.Stored() - start < resampler.BytesWanted(sound)) return false;
  ring.Discard(static_cast<int>(std::min<int64_t>(start - taken, AudioRingBuffer::kSize)));
  ring.SkipMargin();
  silence_[input] = silence;
  clocks_[input].Hold(setPointMs);
  mixing_[input] = true;
  readySinceMs_[input] = -1;
  lastPlaceMs_[input] = setPointMs;
  SC_LOG_INFO("SoundMixer::StartDevice", "the %s is mixed %.1f ms after its capture", Name(input),
              setPointMs);
  return true;
}

void SoundMixer::StopDevice(int input) {
  if (apart_ && mixing_[input]) {
    SC_LOG_INFO("SoundMixer::StopDevice", "the %s stopped: the inputs are no longer mixed apart",
                Name(input));
    apart_ = false;
  }
  mixing_[input] = false;
  clocks_[input].Release();
  rings_[input].RestartMargin();
  readySinceMs_[input] = -1;
  silence_[input] = 0;
}

void SoundMixer::LeaveDevice(int input) {
  SC_LOG_INFO("SoundMixer::Pass", "the %s stayed silent for %llu ms: it counts as stopped",
              Name(input), static_cast<unsigned long long>(waitedMs_));
  StopDevice(input);
  // Its next block begins a new run; what it still holds, less than a frame, was captured before
  // it stopped.
  clocks_[input].EndRun();
  rings_[input].Discard(rings_[input].Available());
}

void SoundMixer::DropEnded(int input, int64_t endAt) {
  AudioRingBuffer& ring = rings_[input];
  ring.Discard(
      static_cast<int>(std::clamp<int64_t>(endAt - ring.Taken(), 0, AudioRingBuffer::kSize)));
  endAt_[input].compare_exchange_strong(endAt, -1);
  StopDevice(input);
}

int SoundMixer::FrameBytes(int input) const {
  if (input == kMediaFile) return kSoundFrameBytes;
  return resamplers_[input]->BytesWanted(DeviceSamples(input));
}

double SoundMixer::CapturedAt(int input, double atMs, double frameMs) {
  double position = 0;
  if (clocks_[input].PositionAt(atMs, &position)) return position;
  return static_cast<double>(rings_[input].Stored()) - (frameMs - atMs) * kSoundBytesPerMs;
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
