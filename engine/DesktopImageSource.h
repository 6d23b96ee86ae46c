// DesktopImageSource: the second desktop picture source behind IScreenCapture2. It grabs through
// the desktop layer the screen capture uses, always at 32 bits with the cursor drawn in, starting
// on the primary monitor at that monitor's own place. Used by one thread; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/GetWindowHandleInCursorPosition.h"
#include "engine/IScreenCapture2.h"
#include "engine/ScreenGrabber.h"

class DesktopImageSource final : public IScreenCapture2 {
 public:
  // A source on the desktop the opener gives; null, after "Init::errr" on standard output, when
  // there is none (or no memory for the object).
  static IScreenCapture2* Create(const ScreenOpener& opener) noexcept;

  void SetCaptureRect(const RECT* rect) override;
  RECT GetCaptureRect() override;
  bool Grab(const BITMAPINFOHEADER** header, const BYTE** data, int* size) override;
  void Release() override;
  bool CreateTextures() override;

  static constexpr uint16_t kBitDepth = 32;

 private:
  DesktopImageSource(std::unique_ptr<platform::Screen> screen, const RECT& monitor);
  ~DesktopImageSource() = default;
  // Logs a failure of the grab once, until a grab succeeds again.
  void Fail(const char* step);

  ScreenGrabber grabber_;
  RECT rect_{};
  int64_t width_ = 0;  // the size the buffers are made for
  int64_t height_ = 0;
  bool texturesReady_ = false;
  std::vector<uint8_t> frame_;
  BITMAPINFOHEADER header_{};
  bool grabFailing_ = false;
};
