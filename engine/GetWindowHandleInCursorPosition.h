// The window picker: while started, its own thread frames the top-level window under the pointer
// with an inverted border on the desktop; stopping it returns the window framed last. Start and
// Stop are called by the owner's thread, the passes run on the picker's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/TVThread.h"
#include "platform/screen/Screen.h"

// Opens the desktop for one owner; null, with the reason in *error, when there is none.
using ScreenOpener = std::function<std::unique_ptr<platform::Screen>(std::string* error)>;

class CGetWindowHandleInCursorPosition : public CTVThread {
 public:
  explicit CGetWindowHandleInCursorPosition(ScreenOpener opener);
  ~CGetWindowHandleInCursorPosition() override;

  // Does nothing when already started.
  void Start();
  // Stops the thread, removes a frame still drawn and returns the window picked (0 for none).
  WindowHandle Stop();

 protected:
  int ThreadProcMain() override;

 private:
  void Pass();
  void DrawWindowFrame(const RECT& r);
  void RemoveFrameLocked();

  ScreenOpener opener_;
  std::mutex ownerMu_;    // Start and Stop from whichever thread calls them
  bool started_ = false;  // guarded by ownerMu_
  // Opened at the first start; used by the picker's thread while it runs and by Stop after the
  // thread has ended, never by both at once.
  std::unique_ptr<platform::Screen> screen_;
  int screenWidth_ = 0;
  int screenHeight_ = 0;

  std::atomic<bool> running_{false};
  std::mutex mu_;  // guards the three below, and wakes the thread's sleep on Stop
  std::condition_variable wake_;
  bool framed_ = false;
  RECT framedRect_{};
  WindowHandle picked_ = 0;
};
