// DesktopImageSource: buffers for the rectangle's size, the grab and its header.
#include "engine/DesktopImageSource.h"

#include <cstdio>
#include <exception>
#include <new>

#include "engine/ByteBuffer.h"
#include "engine/LogWriter.h"
#include "engine/ScreenCapture.h"

// The opener may be empty, and it may throw: both leave the screen null, and a thrown exception's
// message becomes the error text that is logged, so nothing escapes this noexcept function.
IScreenCapture2* DesktopImageSource::Create(const ScreenOpener& opener) noexcept {
  std::string error;
  std::unique_ptr<platform::Screen> screen;
  try {
    if (opener) screen = opener(&error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!screen) {
    SC_LOG_INFO("DesktopImageSource::Create", "no desktop to capture: %s", error.c_str());
    // The marker is flushed at once so that it is not held in standard output's buffer.
    fputs("Init::errr", stdout);
    fflush(stdout);
    return nullptr;
  }
  const RECT monitor = screen->PrimaryMonitor();
  // If the allocation fails, the constructor never runs; the screen stays in the local pointer and
  // is released on return.
  return new (std::nothrow) DesktopImageSource(std::move(screen), monitor);
}

DesktopImageSource::DesktopImageSource(std::unique_ptr<platform::Screen> screen,
                                       const RECT& monitor)
    : grabber_(std::move(screen)) {
  // With texturesReady_ still false, this always makes the buffers for the monitor's size.
  SetCaptureRect(&monitor);
}

// The destructor is private, so this is the only way to destroy the object.
void DesktopImageSource::Release() { delete this; }

void DesktopImageSource::SetCaptureRect(const RECT* rect) {
  // A null rectangle leaves the rectangle and the buffers as they were.
  if (!rect) return;
  rect_ = *rect;
  // The difference is taken in 64 bits so that extreme coordinates cannot overflow. For example,
  // right 2147483647 and left -2147483648 give 4294967295, which CreateTextures then rejects.
  const int64_t w = int64_t{rect_.right} - rect_.left;
  const int64_t h = int64_t{rect_.bottom} - rect_.top;
  // Buffers are remade only on a new size or after a failed making. Moving a 1920 x 1080 rectangle
  // from (0,0) to (1920,0) keeps them.
  if (w != width_ || h != height_ || !texturesReady_) {
    width_ = w;
    height_ = h;
    CreateTextures();
  }
}

RECT DesktopImageSource::GetCaptureRect() { return rect_; }

bool DesktopImageSource::CreateTextures() {
  // This is cleared first, so any failure below makes Grab try again.
  texturesReady_ = false;
  // The same bounds as the screen capture's: a larger picture is already 256 MB.
  if (width_ <= 0 || height_ <= 0 || width_ > CScreenCapture::kMaxCaptureSide ||
      height_ > CScreenCapture::kMaxCaptureSide) {
    SC_LOG_INFO("DesktopImageSource::CreateTextures", "no picture of %lld x %lld",
                static_cast<long long>(width_), static_cast<long long>(height_));
    return false;
  }
  // The size is four bytes a pixel, so 1920 x 1080 needs 8294400 bytes.
  const size_t bytes = static_cast<size_t>(width_ * height_ * kBitDepth / 8);
  if (!ResizeWorkBuffer(frame_, bytes)) return false;
  header_ = BITMAPINFOHEADER{};
  header_.biSize = sizeof(BITMAPINFOHEADER);
  header_.biWidth = static_cast<LONG>(width_);
  // Positive although the rows run top-down, as every picture of the engine is described.
  header_.biHeight = static_cast<LONG>(height_);
  header_.biPlanes = 1;
  header_.biBitCount = kBitDepth;
  header_.biCompression = BI_RGB;
  // Grab reports this same value as the frame's size.
  header_.biSizeImage = static_cast<DWORD>(bytes);
  texturesReady_ = true;
  return true;
}

void DesktopImageSource::Fail(const char* step) {
  if (!grabFailing_) {
    SC_LOG_INFO("DesktopImageSource::Grab", "%s Error,result:%ld", step, -1L);
  }
  grabFailing_ = true;
}

bool DesktopImageSource::Grab(const BITMAPINFOHEADER** header, const BYTE** data, int* size) {
  if (!texturesReady_ && !CreateTextures()) {
    Fail("CreateTexture2D sharedTexture");
    return false;
  }
  // A result of zero or less counts as a failed grab.
  if (grabber_.Grab(rect_, frame_.data(), kBitDepth, /*drawCursor=*/true) <= 0) {
    Fail("BitBlt Error");
    return false;
  }
  // This is cleared on success so that the next run of failures is logged once again.
  grabFailing_ = false;
  // Each out-parameter is optional. The pointers lead into this object's own header and buffer,
  // and the next grab overwrites the buffer.
  if (header) *header = &header_;
  if (data) *data = frame_.data();
  if (size) *size = static_cast<int>(header_.biSizeImage);
  return true;
}
