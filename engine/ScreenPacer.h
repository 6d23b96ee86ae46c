// The screen pacing of the video thread: when the next picture is grabbed, how the rate drops
// while the screen stays still, and where each picture goes. Only the video thread runs Begin and
// Pass; Resize is for the host thread while that thread does not run.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// The share of pixels (0..1) whose three bytes all differ by less than 5 between two 24-bit
// pictures of width x height. Exact when above floor; the count stops as soon as the result
// cannot exceed floor, and then returns a value at most floor.
double Similarity(const uint8_t* current, const uint8_t* previous, int width, int height,
                  double floor = -1.0);

class ScreenPacer {
 public:
  enum class GrabResult {
    kNoCapture,  // no screen capture exists
    kFailed,     // the capture produced nothing
    kMismatch,   // the picture's size does not match its rectangle
    kOk,         // the picture was fitted into the frame
  };
  // What the pacer asks of its owner, on the video thread.
  struct Hooks {
    std::function<bool()> screenActive;
    std::function<int()> frameRate;
    // Grabs one picture and fits it into frame, width x height pixels of 3 bytes, writing every
    // one of them (frame holds an older picture).
    std::function<GrabResult(uint8_t* frame, int width, int height)> grab;
    // Hands on the fitted picture with the time it was due (ms since the screen turned active).
    std::function<void(const uint8_t* frame, int length, int64_t dueMs)> deliver;
  };

  explicit ScreenPacer(Hooks hooks) : hooks_(std::move(hooks)) {}

  // New picture buffers of bytes each for width x height pictures; false (buffers kept) when they
  // cannot be allocated. Forgets the previous picture.
  bool Resize(int bytes, int width, int height);

  // Starts a run at nowMs at the configured frame rate. The previous picture is kept, so a still
  // screen stays recognised across Stop and Start.
  void Begin(uint64_t nowMs);
  // Grabs and delivers the picture due at nowMs, if any, and returns when to come back.
  uint64_t Pass(uint64_t nowMs);

  double CurrentRate() const { return rate_; }
  // When the current run of the screen source began: the times handed to deliver count from it.
  uint64_t StartMs() const { return startMs_; }

 private:
  Hooks hooks_;
  std::vector<uint8_t> frame_, previous_;
  int width_ = 0;
  int height_ = 0;
  bool previousPresent_ = false;
  uint64_t startMs_ = 0;  // when the screen source turned active
  int64_t dueMs_ = 0;     // after startMs_, of the next grab
  double rate_ = 0;       // frames per second, lowered while the screen stays still
};
