// The engine's one time line: the stamp of the last sound frame handed out, and from it the stamps
// of pictures. The audio thread reports frames; the picture threads (the video thread, a camera's
// or a media file's delivery thread, one source at a time) take stamps. One lock keeps a frame's
// stamp and due time together and the pictures' stamps in order.
#pragma once

#include <cstdint>
#include <mutex>

// Frames follow each other every 23.22 ms, pictures every 33 ms or so, so a picture takes the
// clock as it stood at the instant it was grabbed: the last frame's stamp plus the milliseconds
// since that frame was due, never beyond the next frame's stamp (a late or stalled mixer holds the
// pictures back with the sound), and always at least 1 ms after the picture before, since a muxer
// drops or refuses pictures whose stamps do not rise. A screen picture instead takes the stamp the
// sound captured at its instant will get (LivePictureStamp), which lies as far ahead of the clock
// as that sound still has to go through its input and ring; that distance is followed smoothly, so
// the pictures stay as evenly spaced as they were grabbed.
class AudioClock {
 public:
  static constexpr int kInputs = 3;

  // Where each input's sound stands once a frame is handed out: the ring position (bytes since the
  // ring was made, with a fraction) of the sound the next frame takes first, and how many bytes of
  // the ring one byte of the frames takes (1, or a little more or less for an input resampled onto
  // the engine's clock).
  struct Taken {
    double next[kInputs] = {};
    double ratio[kInputs] = {1, 1, 1};
  };

  // A new run: no frame, no picture and nothing taken from the rings yet. Before the engine
  // threads start.
  void Reset();
  // The audio thread begins its frames afresh; pictures keep rising from where they are.
  void BeginFrames();
  // Audio thread: a frame stamped `stamp`, due at dueMs, was handed out; the next one will be
  // stamped nextStamp.
  void FrameMixed(int64_t stamp, uint64_t dueMs, int64_t nextStamp, const Taken& taken);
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
  // In the run's first kStartMs of pictures, while the inputs start and join each other, a picture
  // whose sound's stamp lies ahead of where the pictures stand takes it at once, as long as the
  // pictures have not moved on kStartJumpMs in all that way: the first pictures go with their sound
  // from the input's first block on (and again once it is mixed, or once the other input joins
  // it), leaving short gaps at the start that go unnoticed. An input that hands over a second or
  // two at once is reached smoothly instead (see kSlewShare).
  static constexpr uint64_t kStartMs = 3000;
  static constexpr uint64_t kStartJumpMs = 250;
  // The stamp of a screen picture that shows the screen at shownMs. positions: for each input
  // whose sound of that instant pictures follow, the ring position of that sound (negative for
  // the others); mixed: those inputs are mixed (else their positions only foresee where their
  // sound will go once they are). The picture takes the latest stamp such sound will get, as the
  // next frame takes each ring's next bytes and each frame after it the following ones, reached
  // smoothly (see kSlewShare, kStartJumpMs); without any such input, the clock at shownMs, or,
  // once pictures have followed a mixed input, the distance from shownMs they had (the input is
  // away and comes back where it left). Rising as PictureStamp's do.
  int64_t LivePictureStamp(uint64_t shownMs, const double (&positions)[kInputs], bool mixed);
  // A screen picture of this run followed an input that was mixed.
  bool FollowedAMixedInput() const {
    std::lock_guard lock(mu_);
    return followed_;
  }
  // The stamp of a picture that carries its own time (a media file's: sourceMs on the file's time
  // line), handed over at grabMs, whose sound of the same instant lies at ring position
  // `position` of the input: it takes that sound's stamp, so pictures keep the source's spacing
  // and the sound's place whatever the delivery's jitter. With no sound of its instant (position
  // negative: a gap in the source's sound) it keeps the source's spacing from the picture before;
  // the first picture of a source, or one after a jump in its time, then takes PictureStamp.
  int64_t SourcePictureStamp(uint64_t grabMs, int64_t sourceMs, int input, double position);

 private:
  // With mu_ held: at, or 1 ms after the last picture when that is not lower.
  int64_t RisingLocked(int64_t at);
  // With mu_ held: the stamp the sound at ring position `position` of an input will get.
  double StampAtLocked(int input, double position) const;
  // With mu_ held: the clock at grabMs (see PictureStamp).
  int64_t GrabbedLocked(uint64_t grabMs) const;

  mutable std::mutex mu_;
  bool mixed_ = false;         // a frame of this run was handed out
  int64_t stamp_ = 0;          // of the last frame
  uint64_t dueMs_ = 0;         // when the last frame was due
  int64_t nextStamp_ = 0;      // of the frame after it
  int64_t lastPicture_ = -1;   // the last picture's stamp; -1 before the first
  Taken taken_;                // where the inputs stood after the last frame
  int64_t lastSource_ = -1;    // the last source picture's own time; -1 before the first
  bool shown_ = false;         // a screen picture of this run took a stamp
  bool followed_ = false;      // one followed an input that was mixed
  uint64_t firstShownMs_ = 0;  // the instant the run's first screen picture showed
  double jumpedMs_ = 0;        // how far the pictures moved on at once since (see kStartJumpMs)
  uint64_t lastShownMs_ = 0;   // the instant the last screen picture showed
  double shownOffset_ = 0;     // its stamp minus that instant
};
