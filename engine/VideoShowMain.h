// CVideoShowMain: the preview window. A video window placed inside the host's window shows the
// pictures pushed to it, stretched over the host; a double click switches to a full-screen window
// and back, Escape leaves full screen, and in full screen the pointer hides after two idle
// seconds. Mode 0 paints the pictures itself; mode 1 hands them to two preview graphs (one per
// window) whose renderers paint them.
// Threads: Start, Stop, SetMode and Release on the host's thread; PushFrame and PushFrameGdi on
// the picture producer; the window procedure, and with it all mode-0 painting, on the display's
// event thread. The object's lock guards every field below it, painting included.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/ByteBuffer.h"
#include "engine/Clock.h"
#include "engine/IVideoShowVMR.h"
#include "engine/VMRFilterGraph.h"
#include "platform/preview/PreviewWindow.h"

class CVideoShowMain : public IVideoShowVMR {
 public:
  // The most a preview graph takes of one picture (1280 x 720 x 3 fits, 1920 x 1080 x 3 not).
  static constexpr int kGraphFrameLimit = 3145728;
  // Paints at least this often in mode 0 (pictures also paint as they arrive), and the timers'
  // period.
  static constexpr int kPaintIntervalMs = 100;
  // Full screen hides the pointer after this long without mouse or key activity.
  static constexpr int kCursorIdleMs = 2000;
  // The message a pushed picture posts to the visible window: paint now.
  static constexpr int kPaintMessage = 0x401;
  // The video window's size until a host takes it.
  static constexpr int kInitialWidth = 320;
  static constexpr int kInitialHeight = 240;

  // Opens the display ($DISPLAY) and makes the two windows, hidden. Without a display the object
  // has no windows and shows nothing. clock: for the idle and paint times (null: the system's).
  static IVideoShowVMR* Create(IClock* clock = nullptr);

  // host: an X11 window id; 0 shows nothing. *header: the pictures' 40-byte header (width,
  // positive height, 24 bits; rows top-down). Returns false only when a mode-1 graph fails.
  bool Start(const BITMAPINFOHEADER* header, WindowHandle host, std::wstring* error) override;
  void Stop() override;
  bool PushFrame(const uint8_t* data, int length, std::wstring* error) override;
  // The same for the manager's preview pictures; always true.
  bool PushFrameGdi(const uint8_t* data, int length, void* unused) override;
  void SetMode(int mode) override;
  // Stops the graphs and the event thread before any window is destroyed.
  void Release() override;

 private:
  explicit CVideoShowMain(IClock* clock);
  ~CVideoShowMain() override;

  bool Push(const uint8_t* data, int length, std::wstring* error, ByteBuffer& slot);
  // On the display's event thread.
  void WindowProc(const platform::PreviewMessage& message);
  void PaintLocked();
  void EnterFullScreenLocked();
  void LeaveFullScreenLocked();
  void ShowCursorLocked();
  bool StartGraphLocked(std::unique_ptr<CVMRFilterGraph>& slot, WindowHandle window, int width,
                        int height, std::wstring* error);
  void DestroyGraphsLocked();

  IClock* const clock_;
  std::atomic<int> mode_{1};
  std::mutex mu_;
  // Set in the constructor under mu_, then only read until Release destroys it, after setting
  // released_ (which the window procedure checks first).
  std::unique_ptr<platform::PreviewDisplay> display_;
  bool released_ = false;
  WindowHandle videoWindow_ = 0;  // 0 without a display
  WindowHandle fullWindow_ = 0;
  RECT monitor_{};  // where the full-screen window goes
  WindowHandle host_ = 0;
  RECT videoArea_{};  // the video window's place in the host, as last set
  bool started_ = false;
  bool fullScreen_ = false;
  bool cursorShown_ = true;
  BITMAPINFOHEADER header_{};
  ByteBuffer mainPicture_;              // PushFrame's, in mode 0
  ByteBuffer smallPicture_;             // PushFrameGdi's, in mode 0
  const ByteBuffer* latest_ = nullptr;  // the one that came last
  bool pictureReceived_ = false;
  int lastMouseX_ = 0, lastMouseY_ = 0;
  uint64_t lastActivityMs_ = 0;
  uint64_t lastPaintMs_ = 0;
  std::unique_ptr<CVMRFilterGraph> videoGraph_;  // mode 1
  std::unique_ptr<CVMRFilterGraph> fullGraph_;
};
