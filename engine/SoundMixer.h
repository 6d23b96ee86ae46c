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

// When the sound an input delivers into its ring was captured, on the engine's clock. The writer
// notes every block as it arrives with the ring's count of stored bytes; a block cannot arrive
// before its last sample was captured, so each arrival bounds the instant the ring's first byte
// was captured (its origin) from above, and the time line keeps the lowest such bound: each byte
// was captured at origin + position / rate. Whatever the input holds (a sound server's buffer, a
// device's period, a burst after a stall) shows as later arrivals and counts for nothing. The
// bound may rise slowly (kCreepMsPerSecond) so a device clock that runs slow, or an input whose
// delay grows, moves the time line with it; a single prompt block then counts for a while, and
// the time line changes smoothly whatever size and timing the blocks come in. An input that stops
// for a while starts it afresh.
// The input's own thread notes arrivals; any thread reads.
class CaptureTimeline {
 public:
  // The engine's sound: bytes per millisecond.
  static constexpr double kBytesPerMs = kSoundRate * kSoundChannels * 2 / 1000.0;
  // How fast the origin may rise between arrivals: well above any sound card's clock error (under
  // 0.01 %), and slow enough that blocks arriving tens of milliseconds either side of their
  // period (a source with a period of a second or two) leave it within a few milliseconds of
  // where the promptest of them put it.
  static constexpr double kCreepMsPerSecond = 2.0;
  // An input that delivered nothing for this long is no longer live; its next block starts the
  // time line afresh. Longer than any input's period: the ring holds three seconds, so no input
  // that is mixed whole delivers in longer blocks.
  static constexpr uint64_t kIdleMs = 3000;

  // Forgets every arrival (a new run).
  void Reset();
  // A block arrived at nowMs; the ring has stored storedBytes since it was made.
  void Arrived(uint64_t nowMs, int64_t storedBytes);
  // The ring position (bytes since it was made) of the sound captured at atMs; false when the
  // input has delivered nothing in the last kIdleMs before atMs. liveSinceMs, when given, receives
  // when the input's current stretch of deliveries began.
  bool PositionAt(uint64_t atMs, double* position, uint64_t* liveSinceMs = nullptr) const;

 private:
  mutable std::mutex mu_;
  bool any_ = false;      // an arrival since the last Reset (or idle stretch)
  uint64_t firstMs_ = 0;  // of the first arrival of this stretch
  uint64_t lastMs_ = 0;   // of the last arrival
  double origin_ = 0;     // when the ring's byte 0 was captured (ms, fractional)
};

// The engine's one time line: the stamp of the last sound frame handed out, and from it the stamps
// of pictures. Frames follow each other every 23.22 ms, pictures every 33 ms or so, so a picture
// takes the clock as it stood at the instant it was grabbed: the last frame's stamp plus the
// milliseconds since that frame was due, never beyond the next frame's stamp (a late or stalled
// mixer holds the pictures back with the sound), and always at least 1 ms after the picture
// before, since a muxer drops or refuses pictures whose stamps do not rise. A screen picture
// instead takes the stamp the sound captured at its instant will get (LivePictureStamp), which
// lies as far ahead of the clock as that sound still has to go through its input and ring; that
// distance is followed smoothly, so the pictures stay as evenly spaced as they were grabbed.
// The audio thread reports frames; the picture threads (the video thread, a camera's or a media
// file's delivery thread, one source at a time) take stamps. One lock keeps a frame's stamp and
// due time together and the pictures' stamps in order.
class AudioClock {
 public:
  static constexpr int kInputs = 3;

  // A new run: no frame, no picture and nothing taken from the rings yet. Before the engine
  // threads start.
  void Reset();
  // The audio thread begins its frames afresh; pictures keep rising from where they are.
  void BeginFrames();
  // Audio thread: a frame stamped `stamp`, due at dueMs, was handed out; the next one will be
  // stamped nextStamp. taken: the bytes the mixer has read from each input's ring so far.
  void FrameMixed(int64_t stamp, uint64_t dueMs, int64_t nextStamp,
                  const int64_t (&taken)[kInputs]);
  // The last frame's stamp; 0 before the first frame of a run.
  int64_t Now() const;
  // The last picture's stamp; -1 before the first picture of a run.
  int64_t LastPicture() const {
    std::lock_guard lock(mu_);
    return lastPicture_;
  }
  // The stamp of a picture grabbed at grabMs (the clock the mixer is paced by).
  int64_t PictureStamp(uint64_t grabMs);
  // A screen picture slides towards the stamp its sound will get by at most this share of the
  // time since the picture before: a change of what the inputs hold (a burst, a wait, sound
  // aligned, an input that starts delivering a second or two after its capture) never crowds
  // pictures together or leaves a jump between them, their spacing stays within 40 % of the
  // grabs', and a second's change is taken up within 2.5 s.
  static constexpr double kSlewShare = 0.4;
  // A screen picture this long after the one before (the screen source was off) takes its sound's
  // stamp at once.
  static constexpr uint64_t kSlewRestartMs = 1000;
  // The stamp of a screen picture that shows the screen at shownMs. positions: for each input
  // whose sound of that instant pictures follow, the ring position of that sound (negative for
  // the others). The picture takes the latest stamp such sound will get, as the next frame takes
  // each ring's next bytes and each frame after it the following ones, reached smoothly (see
  // kSlewShare); without any such input, the clock at shownMs. Rising as PictureStamp's do.
  int64_t LivePictureStamp(uint64_t shownMs, const double (&positions)[kInputs]);
  // The stamp of a picture that carries its own time (a media file's: sourceMs on the file's time
  // line), handed over at grabMs, whose sound of the same instant lies at ring position
  // `position` of the input: it takes that sound's stamp, so pictures keep
  // the source's spacing and the sound's place whatever the delivery's jitter. With no sound of
  // its instant (position negative: a gap in the source's sound) it keeps the source's spacing
  // from the picture before; the first picture of a source, or one after a jump in its time,
  // then takes PictureStamp.
  int64_t SourcePictureStamp(uint64_t grabMs, int64_t sourceMs, int input, double position);

 private:
  // With mu_ held: at, or 1 ms after the last picture when that is not lower.
  int64_t RisingLocked(int64_t at);
  // With mu_ held: the stamp the sound at ring position `position` of an input will get.
  double StampAtLocked(int input, double position) const;
  // With mu_ held: the clock at grabMs (see PictureStamp).
  int64_t GrabbedLocked(uint64_t grabMs) const;

  mutable std::mutex mu_;
  bool mixed_ = false;           // a frame of this run was handed out
  int64_t stamp_ = 0;            // of the last frame
  uint64_t dueMs_ = 0;           // when the last frame was due
  int64_t nextStamp_ = 0;        // of the frame after it
  int64_t lastPicture_ = -1;     // the last picture's stamp; -1 before the first
  int64_t taken_[kInputs] = {};  // bytes the frames handed out so far read from each ring
  int64_t lastSource_ = -1;      // the last source picture's own time; -1 before the first
  bool shown_ = false;           // a screen picture of this run took a stamp
  uint64_t lastShownMs_ = 0;     // the instant the last screen picture showed
  double shownOffset_ = 0;       // its stamp minus that instant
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
  // The input's own thread: a block of sound arrived at nowMs. Writes it into the ring and notes
  // when it came; returns the ring's block count.
  int Deliver(Input input, const uint8_t* data, int length, uint64_t nowMs);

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
  // Back to 0 for a new run, before the engine threads start; the inputs' time lines start
  // afresh too. With ResetInputs after it.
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
  int HeldSamples(Input input) { return rings_[input].Available() / (kSoundChannels * 2); }
  uint64_t LagMs() const { return lagMs_; }

  // The stamp of a picture of the screen as it was at shownMs: that of the sound captured at the
  // same instant, which the mixer takes only once it has passed through its input and its ring,
  // reached smoothly (see AudioClock). The pictures follow the microphone while it delivers (the
  // mixer keeps the desktop sound in step with it), else the desktop sound; without either they
  // take the mixer's clock.
  int64_t LivePictureStamp(uint64_t shownMs);

  // The microphone and the desktop sound pass through different paths (a device's period, the
  // sound server played and recorded again, the desktop ring's longer margin), so the sound of
  // one instant reaches their rings at different times. While both deliver, the mixer delays the
  // one that comes sooner with silence before its next sound, so that sound of the same instant
  // is mixed together (and goes with the pictures, which follow the microphone); that happens when
  // the two first deliver together, and again only when they drift further apart than this, so a
  // block's wandering arrival never cuts into the sound.
  static constexpr double kAlignWithinMs = 15;
  // An input is aligned once it has delivered for this long: its time line has settled.
  static constexpr uint64_t kAlignSettleMs = 500;
  // Inputs further apart than this are left as they are: the sooner one would fall silent for as
  // long (the other hands over its sound a second or two at a time).
  static constexpr double kMostAlignMs = 1000;

  // Audio thread. Begin starts a run whose frame 0 is due at nowMs. Pass mixes and hands out
  // every frame due at nowMs (one per call) and returns when the next one is due: nowMs itself
  // when the preprocessor wants another frame at once, kLateRetryMs later while it waits for a
  // late input.
  void Begin(uint64_t nowMs);
  uint64_t Pass(uint64_t nowMs, IRtmpStreamer* out);
  // Once the audio thread has ended (the pictures have stopped): the pictures handed out carry the
  // stamps their sound will get, and that sound is still in the rings. Mixes at once, margins or
  // not, what the rings hold until the clock reaches untilStamp (the last picture's), so the
  // stream and its record file end with the sound of their last pictures; it stops where an input
  // that held sound runs dry. At most a ring's worth (kMostDrainFrames); returns the frames
  // handed out.
  static constexpr int kMostDrainFrames = AudioRingBuffer::kSize / kSoundFrameBytes + 1;
  int Drain(int64_t untilStamp, IRtmpStreamer* out);
  // The stamp of the last picture of the run; -1 before the first.
  int64_t LastPictureStamp() const { return clock_.LastPicture(); }

  // Audio thread (tests look at it between passes).
  SoundPreprocessor& Preprocessor() { return preprocessor_; }
  float Gain() const { return gain_; }

 private:
  // A device input is late (see kMaxLagMs).
  bool AnyInputLate();
  // Audio thread: mixes one frame from the rings, preprocesses it and hands it out; false while
  // the preprocessor wants another frame first. Draining takes whatever the rings hold.
  bool MixFrame(IRtmpStreamer* out, bool draining);
  // Audio thread: delays the microphone or the desktop sound so both are mixed in step (see
  // kAlignWithinMs).
  void AlignInputs(uint64_t nowMs);
  // The ring position of the input's sound captured at atMs, counting what the ring still has to
  // gather before it gives frames; false when the input does not deliver.
  bool LivePosition(Input input, uint64_t atMs, double* position, uint64_t* liveSinceMs = nullptr);
  // A ring position as the mixer will take it: while the ring gathers its margin, what it holds
  // is taken only once the margin has come.
  double AfterMargin(Input input, double position) {
    return position + rings_[input].MissingForMargin(kSoundFrameBytes);
  }

  AudioRingBuffer rings_[AudioClock::kInputs];
  CaptureTimeline timelines_[AudioClock::kInputs];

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
  int64_t taken_[AudioClock::kInputs] = {};  // bytes read from each ring
  // Bytes of silence each input still plays before its ring's next sound (see AlignInputs).
  int64_t silence_[AudioClock::kInputs] = {};
  std::vector<int16_t> mix_, scratch_;
};
