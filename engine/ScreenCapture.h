// CScreenCapture: the desktop and window picture source behind IScreenCapture. Setters and
// getters come from the host's threads, Grab from the engine's video thread; one lock keeps them
// apart, so a grab never sees half a change and a setter never frees a picture in use.
#pragma once

#include <memory>
#include <mutex>

#include "engine/ByteBuffer.h"
#include "engine/GetWindowHandleInCursorPosition.h"
#include "engine/IScreenCapture.h"
#include "engine/ScreenGrabber.h"

class CScreenCapture final : public IScreenCapture {
 public:
  // What a 32-bit picture holds in each pixel's fourth byte: 255, as the interface promises, or,
  // for an owner that reads only B, G and R (the manager fits the pictures into its 24-bit
  // output), whatever the desktop keeps there. Setting it is a pass over every picture (about a
  // quarter of what fitting one into the output costs) that such an owner does without.
  enum class FourthByte { kOpaque, kUnread };

  // Captures the X display named by $DISPLAY.
  explicit CScreenCapture(FourthByte fourthByte = FourthByte::kOpaque);
  // Captures whatever desktop the opener gives (tests hand in an in-memory one). The opener is
  // called once for the grabber and once more when the picker first starts.
  explicit CScreenCapture(ScreenOpener opener, FourthByte fourthByte = FourthByte::kOpaque);
  // A capture of $DISPLAY, or null when not even the object can be made (out of memory); never
  // throws, so it can stand behind the library's export.
  static IScreenCapture* Create() noexcept;
  // The same, for an owner that reads only B, G and R of 32-bit pictures (FourthByte::kUnread).
  static IScreenCapture* CreateForColoursOnly() noexcept;

  void SetUserInfo(UserInfo* user) override;
  void Release() override;
  void SetDrawCursor(bool on) override;
  bool GetDrawCursor() override;
  void SetFollowCursor(bool on) override;
  bool GetFollowCursor() override;
  void SetBitDepth(uint16_t bits) override;
  uint16_t GetBitDepth() override;
  void SetCaptureRect(const RECT* rect) override;
  RECT GetCaptureRect() override;
  void SetHighlight(bool on) override;
  bool GetHighlight() override;
  void SetHighlightDimensions(const int* widthHeight) override;
  void GetHighlightDimensions(int* widthHeight) override;
  void SetHighlightForm(int form) override;
  int GetHighlightForm() override;
  void SetHighlightAlpha(BYTE alpha) override;
  BYTE GetHighlightAlpha() override;
  void SetHighlightColor(BYTE red, BYTE green, BYTE blue) override;
  void GetHighlightColor(BYTE* red, BYTE* green, BYTE* blue) override;
  bool Grab(const BITMAPINFOHEADER** header, const BYTE** data, int* size, RECT* rect) override;
  void EnableWindowCapture(bool on) override;
  bool IsWindowCapture() override;
  void StartPickWindow() override;
  WindowHandle StopPickWindow() override;
  void SetCaptureWindow(WindowHandle window) override;

  // Neither side of a capture rectangle may exceed this: another program's window decides the
  // size in window capture, and a picture this large is already 256 MB at 32 bits.
  static constexpr int64_t kMaxCaptureSide = 8192;

 private:
  ~CScreenCapture();

  // The header that describes a picture, followed by the colour table that stays zero.
  struct PictureHeader {
    BITMAPINFOHEADER info;
    uint32_t colours[256];
  };
  // A picture handed out by Grab with its own header, its pixels in buffer (or, at 32 bits, in the
  // desktop's shared memory). Grab alternates between two, so the one handed out last stays
  // untouched until the grab after it, whatever the setters do meanwhile.
  struct Frame {
    PictureHeader header;
    ByteBuffer buffer;
  };

  bool SetCaptureRectLocked(const RECT& r);
  void RebuildHeaderLocked();
  void PaintHighlightLocked(uint8_t* picture, POINT cursor) const;

  const bool opaque_;  // FourthByte::kOpaque
  std::mutex mu_;      // guards every field below except picker_
  bool drawCursor_ = true;
  bool followCursor_ = false;
  RECT rect_{};
  bool highlight_ = false;
  int highlightWidth_ = 60;
  int highlightHeight_ = 30;
  int highlightForm_ = 2;  // 0 square, 1 rectangle, 2 circle, 3 ellipse
  BYTE highlightAlpha_ = 128;
  BYTE colour24_[3] = {0, 255, 255};     // B, G, R: yellow
  BYTE colour32_[4] = {0, 255, 255, 0};  // B, G, R, A
  PictureHeader header_{};
  uint16_t bitDepth_ = 24;
  Frame frames_[2];
  int nextFrame_ = 0;
  bool windowCapture_ = false;
  WindowHandle captureWindow_ = 0;
  bool grabFailing_ = false;  // logs a failure once, not once per frame
  RECT lastRefused_{};
  UserInfo* user_ = nullptr;
  ScreenGrabber grabber_;

  CGetWindowHandleInCursorPosition picker_;  // has its own locks
};
