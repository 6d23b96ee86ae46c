// The engine's sound: three input rings mixed through a soft limiter, optional noise suppression
// and automatic gain, volume and mute, and the audio clock that stamps sound and pictures alike.
// The microphone and the desktop sound come from devices on their own clocks: each is resampled
// onto the mixer's (the machine's steady clock) at the rate its InputClock measures.
// The sources' threads write the rings and note arrivals, the host thread sets the switches
// (atomics), any thread reads the clock; everything else belongs to the audio thread, which alone
// runs Begin, Pass and Drain.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/AudioClock.h"
#include "engine/AudioRingBuffer.h"
#include "engine/InputClock.h"
#include "engine/MediaFormat.h"
#include "engine/SoundPreprocessor.h"
#include "engine/SoundResampler.h"

class IRtmpStreamer;

// Adds count 16-bit samples of input into frame through the soft limiter. gain carries over
// from sample to sample and call to call: an overload pulls it down to just fit, and it then
// recovers by 1/32 of its distance to 1 per sample.
void MixInto(int16_t* frame, const int16_t* input, int count, float& gain);

// Volume in per cent: 0 or mute silences, below 100 scales down (truncating towards zero), 100
// and above leaves the sound as it is.
void ApplyVolume(int16_t* frame, int count, int volume, bool mute);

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
  // lateness is absorbed without waiting again. The delay grows only this far, however late the
  // audio thread itself wakes; an input that stays silent longer counts as stopped: it is mixed as
  // silence (and primes afresh), and what the others held meanwhile is mixed at once.
  static constexpr uint64_t kMaxLagMs = 300;
  // How often a waiting mixer looks again: well inside a sound frame.
  static constexpr uint64_t kLateRetryMs = 1;
  // The microphone and the desktop sound pass through different paths (a device's period, the
  // sound server played and recorded again, the desktop ring's longer margin), so the sound of
  // one instant reaches their rings at different times. The sound of one instant from both is
  // mixed together: when one of them starts while the other is mixed, the one that comes sooner
  // is delayed to meet the other (silence before the starting one's first sound, or once in the
  // other's), and from then on their clocks keep both at the same distance from their capture.
  // An input ready while the other has begun delivering but is not ready yet waits for it this
  // long, so that both start together and neither is delayed in the middle of its sound.
  static constexpr uint64_t kAlignWaitMs = 500;
  // Inputs further apart than this are left as they are: the sooner one would fall silent for as
  // long (the other hands over its sound a second or two at a time).
  static constexpr double kMostAlignMs = 1000;

  // filters: makes the filter of each device input's resampler; null for SpeexDSP's (tests that
  // mix hours of sound hand in a cheaper one).
  explicit SoundMixer(const std::function<std::unique_ptr<IRateFilter>()>& filters = nullptr);
  SoundMixer(const SoundMixer&) = delete;
  SoundMixer& operator=(const SoundMixer&) = delete;

  // The input's ring; its writer is the source's own thread.
  AudioRingBuffer& Ring(Input input);
  // The input's own thread: a block of sound whose last sample was captured at atMs on the
  // engine's clock (the instant it arrived, when the input cannot tell better). Writes it into
  // the ring and notes it on the input's time line; returns the ring's block count.
  int Deliver(Input input, const uint8_t* data, int length, uint64_t atMs);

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
  // The stamp of a media file's picture of its time sourceMs, handed over at grabMs, whose sound
  // of the same instant lies at soundPosition in the file's ring (negative: none; see AudioClock).
  // While the ring fills to its margin that sound is taken only once the margin has come.
  int64_t FilePictureStamp(uint64_t grabMs, int64_t sourceMs, double soundPosition) {
    if (soundPosition >= 0) soundPosition = AfterMargin(kMediaFile, soundPosition);
    return clock_.SourcePictureStamp(grabMs, sourceMs, kMediaFile, soundPosition);
  }
  // Back to 0 for a new run, before the engine threads start; the inputs' clocks start afresh
  // too. With ResetInputs after it.
  void ResetClock();
  // Empties the rings for a new run, before the sources and the engine threads start: nothing of
  // the last run is mixed into the next.
  void ResetInputs();
  // The input's writer has stopped (the desktop sound switched off): what its ring holds is
  // mixed, and then it is no longer waited for (see kMaxLagMs). Its next write undoes this.
  void InputEnded(Input input) { rings_[input].EndOfInput(); }

  // What the sound of a frame went through before it was mixed; any thread. The samples an
  // input's ring holds beyond what the mixer has taken (at the instant of the call), and how far
  // the mixer runs behind its first schedule after waiting for late inputs (0 at the start of a
  // run, at most kMaxLagMs).
  int HeldSamples(Input input) { return rings_[input].Available() / kSoundSampleBytes; }
  uint64_t LagMs() const { return lagMs_; }
  // The rate a device input's clock runs at against the machine's, as measured (1 before it is
  // mixed); any thread.
  double InputRate(Input input) const { return clocks_[input].Rate(); }

  // The stamp of a picture of the screen as it was at shownMs: that of the sound captured at the
  // same instant, which the mixer takes only once it has passed through its input and its ring,
  // reached smoothly (see AudioClock). The pictures follow the microphone while it is mixed (the
  // desktop sound is mixed in step with it), else the desktop sound; without either they take the
  // mixer's clock.
  int64_t LivePictureStamp(uint64_t shownMs);

  // Audio thread. Begin starts a run whose frame 0 is due at nowMs. Pass mixes and hands out
  // every frame due at nowMs (one per call) and returns when the next one is due: nowMs itself
  // when the preprocessor wants another frame at once, kLateRetryMs later while it waits for a
  // late input.
  void Begin(uint64_t nowMs);
  uint64_t Pass(uint64_t nowMs, IRtmpStreamer* out);
  // Once the audio thread has ended (the pictures have stopped): the pictures handed out carry the
  // stamps their sound will get, and that sound is still in the rings. Mixes at once, margins or
  // not, what the rings hold until the clock reaches untilStamp (the last picture's), so the
  // stream and its record file end with the sound of their last pictures. The sources may still
  // deliver meanwhile: the inputs that held sound are mixed in whole frames only, and it stops
  // where one of them is short of a frame (what it holds then, less than a frame, stays). At most
  // a ring's worth (kMostDrainFrames); returns the frames handed out.
  static constexpr int kMostDrainFrames = AudioRingBuffer::kSize / kSoundFrameBytes + 1;
  int Drain(int64_t untilStamp, IRtmpStreamer* out);
  // The stamp of the last picture of the run; -1 before the first.
  int64_t LastPictureStamp() const { return clock_.LastPicture(); }

  // Audio thread (tests look at it between passes).
  SoundPreprocessor& Preprocessor() { return preprocessor_; }
  float Gain() const { return gain_; }

 private:
  static constexpr int kDevices = 2;  // the microphone and the desktop sound
  // A device input is late (see kMaxLagMs).
  bool AnyInputLate();
  // The mixer waited for a late input and now runs lagMs behind its first schedule.
  void KeepLag(uint64_t lagMs);
  // Audio thread: mixes one frame from the rings, preprocesses it and hands it out; false while
  // the preprocessor wants another frame first. drained: null while live; in a drain, the inputs
  // it takes (each holds a whole frame), margins or not.
  bool MixFrame(IRtmpStreamer* out, const bool* drained);
  // Audio thread: the devices' share of the frame that starts at frameMs, and the media file's.
  void MixDevices(double frameMs, const bool* drained);
  void MixFile(const bool* drained);
  // The bytes an input's ring must hold for its share of the next frame.
  int FrameBytes(int input) const;
  // A device input's sound joins the frames, in step with the other's when that is mixed; or
  // leaves them (it ran dry, or a new run or schedule begins).
  void StartDevice(int input, double frameMs);
  void StopDevice(int input);
  // Samples of a device input's next frame that are its sound (the rest is delay before it).
  int DeviceSamples(int input) const {
    return kSamplesPerFrame -
           static_cast<int>(std::min<int64_t>(silence_[input], kSamplesPerFrame));
  }
  // How far (ms) the sound a device input captured at atMs lies beyond ring position `position`;
  // false when the input does not deliver.
  bool Distance(int input, double atMs, double position, double* distanceMs) const;
  // A ring position as the mixer will take it: while the ring gathers its margin, what it holds
  // is taken only once the margin has come.
  double AfterMargin(Input input, double position) {
    return position + rings_[input].MissingForMargin(kSoundFrameBytes);
  }

  AudioRingBuffer rings_[AudioClock::kInputs];
  InputClock clocks_[AudioClock::kInputs];

  std::atomic<int> volume_{100};
  std::atomic<bool> mute_{false};
  std::atomic<bool> denoise_{false};
  std::atomic<bool> agc_{false};
  // What the preprocessor is to do, from the two switches; applied on the audio thread.
  std::atomic<bool> wantDenoise_{false};
  std::atomic<bool> wantAgc_{false};
  AudioClock clock_;
  // A device input's sound goes into the frames (written by the audio thread, read by the
  // picture threads).
  std::atomic<bool> mixing_[kDevices] = {};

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
  std::unique_ptr<SoundResampler> resamplers_[kDevices];
  // When a device input's ring was first ready while the other's was not (see kAlignWaitMs);
  // -1: not waiting.
  double readySinceMs_[kDevices] = {-1, -1};
  bool apart_ = false;  // both devices are mixed, too far apart to align (see kMostAlignMs)
  // Samples of silence each device still plays before its ring's next sound (see kAlignWaitMs).
  int64_t silence_[kDevices] = {};
  int64_t fileTaken_ = 0;  // bytes read from the media file's ring
  std::vector<int16_t> mix_, scratch_;
  std::vector<uint8_t> feed_;  // a device's bytes on their way from its ring to its resampler
};
