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
  // for a core, a stalled sound server hands over what it held all at once, and a source with a
  // long period hands over its sound in blocks of up to two seconds whose arrival wanders by tens
  // of milliseconds. The mixer then waits for it instead of mixing silence, and once the sound is
  // there hands out the frames due meanwhile at once: every input's sound keeps its place, and no
  // delay stays behind for the inputs that kept going, so a wait costs nothing but the moment the
  // frames are handed out, and it bridges what a machine busy enough to hold a sound server's
  // threads for half a second does. An input late this long has stopped delivering: it is mixed
  // as silence, and its next block begins a new run (see StartDevice).
  static constexpr uint64_t kMostWaitMs = 1000;
  // How often a waiting mixer looks again: well inside a sound frame.
  static constexpr uint64_t kLateRetryMs = 1;
  // Of the time between two looks, at most this counts as waiting: an audio thread held up itself
  // (a busy machine) wakes long after the input's sound was due, which says nothing of the input.
  static constexpr uint64_t kMostCountedLookMs = 5;
  // The microphone and the desktop sound pass through different paths (a device's period, the
  // sound server played and recorded again, the desktop ring's longer margin), so the sound of
  // one instant reaches their rings at different times. The sound of one instant from both is
  // mixed together: an input that joins while the other is mixed (switched on, back after a stall
  // or a lost device) is placed by its own time line where the other's sound of the same instant
  // goes, skipping what it holds from before that or silent until its first sound's place comes;
  // the input that kept going is never touched. Inputs that start together start where the later
  // of them can. An input ready while the other has begun delivering but is not ready yet waits
  // for it this long, so that both start together; one whose sound comes too late for the other's
  // place waits as long for it, and is then mixed at its own distance, apart.
  static constexpr uint64_t kAlignWaitMs = 500;
  // An input placed further than this from the other's place is mixed at its own, apart: the
  // sooner one would fall silent for as long, and its ring hold as much more (the other hands over
  // its sound a second or two at a time).
  static constexpr double kMostAlignMs = 1000;
  // An input whose blocks would keep the mixer waiting longer than this every time (the place of
  // the other input is nearer its capture than the input's blocks are long) is not mixed there.
  static constexpr double kRoutineWaitMs = 150;
  // An input that hands over its sound a second at a time cannot be mixed at the place of one
  // that delivers every few milliseconds: the mixer would wait for each of its blocks. Joining it
  // in the run's first seconds, it is met by the other once (silence in the other, heard among the
  // run's first sounds only, rather than the two apart for the rest of the run); later the input
  // that kept going is never touched, and the joining one is mixed apart.
  static constexpr double kMeetWithinMs = 3000;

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
  // The input's writer has stopped (the desktop sound switched off, a device lost or closed, its
  // stream moved to another device): what its ring holds is mixed, and then it is no longer waited
  // for; its next block begins a new run, placed afresh (see StartDevice). Any thread, once the
  // last block of the writer that stopped is delivered and before the first of the next.
  void InputEnded(Input input);

  // What the sound of a frame went through before it was mixed; any thread: the samples an
  // input's ring holds beyond what the mixer has taken (at the instant of the call).
  int HeldSamples(Input input) { return rings_[input].Available() / kSoundSampleBytes; }
  // The rate a device input's clock runs at against the machine's, as measured (1 before it is
  // mixed); any thread.
  double InputRate(Input input) const { return clocks_[input].Rate(); }

  // The stamp of a picture of the screen as it was at shownMs: that of the sound captured at the
  // same instant, which the mixer takes only once it has passed through its input and its ring,
  // reached smoothly (see AudioClock). The pictures follow the microphone while it is mixed (the
  // desktop sound is mixed in step with it), else the desktop sound; without either they take the
  // mixer's clock, or, once they have followed a mixed input, keep the distance they had until it
  // is back (it comes back where it left).
  int64_t LivePictureStamp(uint64_t shownMs);

  // Audio thread. Begin starts a run whose frame 0 is due at nowMs. Pass mixes and hands out
  // every frame due at nowMs (one per call) and returns when the next one is due: nowMs itself
  // when the preprocessor wants another frame at once, kLateRetryMs later while it waits for a
  // late input. Frames stay due where they were: after a wait the ones due meanwhile follow at
  // once.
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
  // A device input is mixed and short of its next frame while it delivers (see kMostWaitMs).
  bool Late(int input);
  bool AnyInputLate();
  // Audio thread: mixes one frame from the rings, preprocesses it and hands it out; false while
  // the preprocessor wants another frame first. drained: null while live; in a drain, the inputs
  // it takes (each holds a whole frame), margins or not.
  bool MixFrame(IRtmpStreamer* out, const bool* drained);
  // Audio thread: the devices' share of the frame that starts at frameMs, and the media file's.
  void MixDevices(double frameMs, const bool* drained);
  void MixFile(const bool* drained);
  // The bytes an input's ring must hold for its share of the next frame.
  int FrameBytes(int input) const;
  // The device inputs ready to be mixed and not mixed yet join the frames (see kAlignWaitMs);
  // those that wait are no longer ready.
  void JoinDevices(double frameMs, bool* ready);
  // A device input's sound joins the frames at setPointMs from its capture: the sound it captured
  // setPointMs before frameMs goes first. False when that sound is not there yet.
  bool StartDevice(int input, double frameMs, double setPointMs);
  // It leaves them: its sound of an ended writer is all mixed, or a new schedule begins.
  void StopDevice(int input);
  // It stopped delivering: it leaves the frames, and its next block begins a new run.
  void LeaveDevice(int input);
  // Once the writer that ended stopped delivering: what it left in the ring up to endAt is not
  // mixed (the input was not); its next run is placed afresh.
  void DropEnded(int input, int64_t endAt);
  // The pictures may follow the device input's sound: it is mixed, and its writer goes on.
  bool Followed(int input) const { return mixing_[input] && endAt_[input] < 0; }
  // Samples of a device input's next frame that are its sound (the rest is delay before it).
  int DeviceSamples(int input) const {
    return kSamplesPerFrame -
           static_cast<int>(std::min<int64_t>(silence_[input], kSamplesPerFrame));
  }
  // How far (ms) the sound a device input captured at atMs lies beyond ring position `position`;
  // false when the input does not deliver.
  bool Distance(int input, double atMs, double position, double* distanceMs) const;
  // The ring position of the sound a device input captured at atMs, for the frame that starts at
  // frameMs; sound written straight into its ring, not noted on its time line, counts as captured
  // as that frame is mixed.
  double CapturedAt(int input, double atMs, double frameMs);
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
  // Where the sound of a device input's writer that ended stops in its ring (its stored bytes
  // then); -1 when none is pending. Set by InputEnded, cleared by the audio thread.
  std::atomic<int64_t> endAt_[kDevices] = {-1, -1};

  // Audio thread only. The gain and the preprocessor's pending sound carry over between runs.
  SoundPreprocessor preprocessor_;
  bool appliedDenoise_ = false;
  bool appliedAgc_ = false;
  float gain_ = 1.0f;
  uint64_t startMs_ = 0;
  int64_t frameIndex_ = 0;
  bool waiting_ = false;     // the frame due waits for a late input
  uint64_t waitedMs_ = 0;    // so far (see kMostCountedLookMs)
  uint64_t lastLookMs_ = 0;  // when it looked last
  std::unique_ptr<SoundResampler> resamplers_[kDevices];
  // When a device input could first join (see kAlignWaitMs), -1: not waiting; how far from its
  // capture its sound then needed to be mixed (what it had yet to hand over, and its ring's
  // margin); and the least distance at which its blocks come in time (what it had yet to hand
  // over and its largest block, less kRoutineWaitMs).
  double readySinceMs_[kDevices] = {-1, -1};
  double neededMs_[kDevices] = {};
  double leastMs_[kDevices] = {};
  double firstDistanceMs_[kDevices] = {};  // from the oldest its ring held
  // How far from its capture the input was mixed last in this run; -1 before it was.
  double lastPlaceMs_[kDevices] = {-1, -1};
  bool apart_ = false;  // both devices are mixed, too far apart to align (see kMostAlignMs)
  // Samples of silence each device still plays before its ring's next sound (see kAlignWaitMs).
  int64_t silence_[kDevices] = {};
  int64_t fileTaken_ = 0;  // bytes read from the media file's ring
  std::vector<int16_t> mix_, scratch_;
  std::vector<uint8_t> feed_;  // a device's bytes on their way from its ring to its resampler
};
