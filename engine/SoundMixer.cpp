// Sound mixing: the limiter, volume, the denoise chunking and the mixing pass of the audio thread.
// Only the rings (own locks) and the switches and clock (atomics) are touched by other threads.
#include "engine/SoundMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/LogWriter.h"
#include "engine/RtmpStreamer/IRtmpStreamer.h"

namespace {

// The preprocessor works on 20 ms blocks: 882 samples at 44100 Hz. The interleaved stereo frame
// goes through it as one signal, so a block is 1764 bytes.
constexpr int kPreprocessSamples = 882;
constexpr int kPreprocessBlockBytes = kPreprocessSamples * 2;
// How far noise is pushed down when denoising, in dB.
constexpr int kNoiseSuppressDb = -25;
// The loudness automatic gain aims for.
constexpr float kAgcLevel = 24000.0f;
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

// ---------------------------------------------------------------------------------------------

void CaptureTimeline::Reset() {
  std::lock_guard lock(mu_);
  any_ = false;
}

void CaptureTimeline::Arrived(uint64_t nowMs, int64_t storedBytes) {
  const double bound = static_cast<double>(nowMs) - static_cast<double>(storedBytes) / kBytesPerMs;
  std::lock_guard lock(mu_);
  if (!any_ || nowMs > lastMs_ + kIdleMs) {
    any_ = true;
    firstMs_ = nowMs;
    origin_ = bound;
  } else {
    const double crept =
        origin_ + static_cast<double>(nowMs - std::min(nowMs, lastMs_)) * kCreepMsPerSecond / 1000;
    origin_ = std::min(crept, bound);
  }
  lastMs_ = std::max(lastMs_, nowMs);
}

bool CaptureTimeline::PositionAt(uint64_t atMs, double* position, uint64_t* liveSinceMs) const {
  std::lock_guard lock(mu_);
  if (!any_ || atMs > lastMs_ + kIdleMs) return false;
  *position = (static_cast<double>(atMs) - origin_) * kBytesPerMs;
  if (liveSinceMs != nullptr) *liveSinceMs = firstMs_;
  return true;
}

// ---------------------------------------------------------------------------------------------

void AudioClock::Reset() {
  std::lock_guard lock(mu_);
  mixed_ = false;
  stamp_ = 0;
  nextStamp_ = FrameStampMs(0);
  lastPicture_ = -1;
  lastSource_ = -1;
  shown_ = false;
  std::fill(std::begin(taken_), std::end(taken_), 0);
}

void AudioClock::BeginFrames() {
  std::lock_guard lock(mu_);
  mixed_ = false;
  stamp_ = 0;
  nextStamp_ = FrameStampMs(0);
}

void AudioClock::FrameMixed(int64_t stamp, uint64_t dueMs, int64_t nextStamp,
                            const int64_t (&taken)[kInputs]) {
  std::lock_guard lock(mu_);
  mixed_ = true;
  stamp_ = stamp;
  dueMs_ = dueMs;
  nextStamp_ = nextStamp;
  std::copy(std::begin(taken), std::end(taken), taken_);
}

int64_t AudioClock::Now() const {
  std::lock_guard lock(mu_);
  return stamp_;
}

int64_t AudioClock::PictureStamp(uint64_t grabMs) {
  std::lock_guard lock(mu_);
  lastSource_ = -1;
  return RisingLocked(GrabbedLocked(grabMs));
}

int64_t AudioClock::GrabbedLocked(uint64_t grabMs) const {
  if (!mixed_) return stamp_;
  // Frames are due one frame's length apart, so an instant before this frame was due (a
  // picture stamped only after the frame was mixed, or one that shows the screen from an
  // earlier grab on) lies as far before its stamp.
  const int64_t since = static_cast<int64_t>(grabMs) - static_cast<int64_t>(dueMs_);
  return std::min(stamp_ + since, nextStamp_);
}

int64_t AudioClock::LivePictureStamp(uint64_t shownMs, const double (&positions)[kInputs]) {
  std::lock_guard lock(mu_);
  bool following = false;
  double target = 0;
  for (int i = 0; i < kInputs; ++i) {
    if (positions[i] < 0) continue;
    const double at = StampAtLocked(i, positions[i]);
    target = following ? std::max(target, at) : at;
    following = true;
  }
  if (!following) {
    // Before the run's first frame the clock stands at 0 and says nothing of the time line yet.
    if (!mixed_) return RisingLocked(stamp_);
    target = static_cast<double>(GrabbedLocked(shownMs));
  }
  const double offset = target - static_cast<double>(shownMs);
  if (!shown_ || shownMs > lastShownMs_ + kSlewRestartMs) {
    shownOffset_ = offset;
  } else {
    // Pictures handed over out of their order get no say in the offset.
    const double step = static_cast<double>(shownMs - std::min(shownMs, lastShownMs_)) * kSlewShare;
    shownOffset_ += std::clamp(offset - shownOffset_, -step, step);
  }
  shown_ = true;
  lastShownMs_ = std::max(lastShownMs_, shownMs);
  lastSource_ = -1;
  return RisingLocked(std::llround(static_cast<double>(shownMs) + shownOffset_));
}

double AudioClock::StampAtLocked(int input, double position) const {
  const double aheadMs =
      (position - static_cast<double>(taken_[input])) / CaptureTimeline::kBytesPerMs;
  return static_cast<double>(nextStamp_) + aheadMs;
}

int64_t AudioClock::SourcePictureStamp(uint64_t grabMs, int64_t sourceMs, int input,
                                       double position) {
  // A forward step longer than this in the source's time is a jump, not the next picture.
  constexpr int64_t kJumpMs = 1000;
  std::lock_guard lock(mu_);
  int64_t at = 0;
  if (position >= 0) {
    at = std::llround(StampAtLocked(input, position));
  } else if (lastSource_ >= 0 && sourceMs > lastSource_ && sourceMs - lastSource_ <= kJumpMs) {
    at = lastPicture_ + (sourceMs - lastSource_);
  } else {
    at = GrabbedLocked(grabMs);
  }
  lastSource_ = sourceMs;
  return RisingLocked(at);
}

int64_t AudioClock::RisingLocked(int64_t at) {
  at = std::max(at, lastPicture_ + 1);
  lastPicture_ = at;
  return at;
}

// ---------------------------------------------------------------------------------------------

SoundMixer::SoundMixer() : mix_(kFrameValues), scratch_(kFrameValues) {
  for (AudioRingBuffer& ring : rings_) ring.Initialise();
  rings_[kDesktop].SetMarginFrames(kDesktopMarginFrames);
}

AudioRingBuffer& SoundMixer::Ring(Input input) { return rings_[input]; }

int SoundMixer::Deliver(Input input, const uint8_t* data, int length, uint64_t nowMs) {
  const int blocks = rings_[input].Write(data, length);
  timelines_[input].Arrived(nowMs, rings_[input].Stored());
  return blocks;
}

void SoundMixer::ResetClock() {
  clock_.Reset();
  for (CaptureTimeline& timeline : timelines_) timeline.Reset();
}

bool SoundMixer::LivePosition(Input input, uint64_t atMs, double* position, uint64_t* liveSinceMs) {
  if (!timelines_[input].PositionAt(atMs, position, liveSinceMs)) return false;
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
  const double gapMs = (lead[1 - sooner] - lead[sooner]) / CaptureTimeline::kBytesPerMs;
  if (gapMs <= kAlignWithinMs) return;
  if (gapMs > kMostAlignMs) {
    SC_LOG_INFO("SoundMixer::AlignInputs", "inputs %.0f ms apart: too far to align", gapMs);
    return;
  }
  // Whole samples of both channels.
  constexpr int kSampleBytes = kSoundChannels * 2;
  const int64_t bytes =
      static_cast<int64_t>(gapMs * CaptureTimeline::kBytesPerMs) / kSampleBytes * kSampleBytes;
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
      constexpr int kSampleBytes = kSoundChannels * 2;
      const int held = std::min(wanted, rings_[i].Available() / kSampleBytes * kSampleBytes);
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
  int64_t taken[AudioClock::kInputs];
  // Silence still to come before a ring's sound puts it that much further off too.
  for (int i = 0; i < AudioClock::kInputs; ++i) taken[i] = taken_[i] - held - silence_[i];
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
