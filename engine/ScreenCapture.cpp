// CScreenCapture: rectangle rules, window capture and follow-cursor, the highlight, and the
// double-buffered pictures handed out by Grab.
#include "engine/ScreenCapture.h"

#include <cstring>

#include "engine/LogWriter.h"

namespace {

std::unique_ptr<platform::Screen> OpenDisplay(std::string* error) {
  return platform::OpenX11Screen(nullptr, error);
}

std::unique_ptr<platform::Screen> OpenLogged(const ScreenOpener& opener) {
  std::string error;
  std::unique_ptr<platform::Screen> screen = opener ? opener(&error) : nullptr;
  if (!screen) {
    SC_LOG_INFO("CScreenCapture::CScreenCapture", "no desktop to capture: %s", error.c_str());
  }
  return screen;
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// A narrower rectangle grows by this much, so every stored width is at least 4 once rounded down
// to a multiple of 4.
constexpr int kMinCaptureWidth = 4;

}  // namespace

CScreenCapture::CScreenCapture(FourthByte fourthByte) : CScreenCapture(OpenDisplay, fourthByte) {}

CScreenCapture::CScreenCapture(ScreenOpener opener, FourthByte fourthByte)
    : opaque_(fourthByte == FourthByte::kOpaque), grabber_(OpenLogged(opener)), picker_(opener) {
  // The header starts out describing 320 x 240 while the rectangle is empty, so grabs fail until
  // a rectangle is set.
  rect_ = RECT{0, 0, 320, 240};
  RebuildHeaderLocked();
  rect_ = RECT{0, 0, 0, 0};
}

CScreenCapture::~CScreenCapture() = default;

IScreenCapture* CScreenCapture::Create() noexcept {
  try {
    return new CScreenCapture();
  } catch (const std::exception&) {
    return nullptr;
  }
}

IScreenCapture* CScreenCapture::CreateForColoursOnly() noexcept {
  try {
    return new CScreenCapture(FourthByte::kUnread);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void CScreenCapture::Release() { delete this; }

void CScreenCapture::SetUserInfo(UserInfo* user) {
  std::lock_guard lk(mu_);
  user_ = user;
}

void CScreenCapture::SetDrawCursor(bool on) {
  std::lock_guard lk(mu_);
  drawCursor_ = on;
}

bool CScreenCapture::GetDrawCursor() {
  std::lock_guard lk(mu_);
  return drawCursor_;
}

void CScreenCapture::SetFollowCursor(bool on) {
  std::lock_guard lk(mu_);
  followCursor_ = on;
}

bool CScreenCapture::GetFollowCursor() {
  std::lock_guard lk(mu_);
  return followCursor_;
}

void CScreenCapture::SetBitDepth(uint16_t bits) {
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return;
  std::lock_guard lk(mu_);
  bitDepth_ = bits;
  RebuildHeaderLocked();
}

uint16_t CScreenCapture::GetBitDepth() {
  std::lock_guard lk(mu_);
  return bitDepth_;
}

void CScreenCapture::SetCaptureRect(const RECT* rect) {
  if (!rect) return;
  std::lock_guard lk(mu_);
  SetCaptureRectLocked(*rect);
}

RECT CScreenCapture::GetCaptureRect() {
  std::lock_guard lk(mu_);
  return rect_;
}

void CScreenCapture::SetHighlight(bool on) {
  std::lock_guard lk(mu_);
  highlight_ = on;
}

bool CScreenCapture::GetHighlight() {
  std::lock_guard lk(mu_);
  return highlight_;
}

void CScreenCapture::SetHighlightDimensions(const int* widthHeight) {
  if (!widthHeight || widthHeight[0] < 2 || widthHeight[1] < 2) return;
  std::lock_guard lk(mu_);
  highlightWidth_ = widthHeight[0];
  highlightHeight_ = widthHeight[1];
}

void CScreenCapture::GetHighlightDimensions(int* widthHeight) {
  if (!widthHeight) return;
  std::lock_guard lk(mu_);
  widthHeight[0] = highlightWidth_;
  widthHeight[1] = highlightHeight_;
}

void CScreenCapture::SetHighlightForm(int form) {
  std::lock_guard lk(mu_);
  highlightForm_ = form;
}

int CScreenCapture::GetHighlightForm() {
  std::lock_guard lk(mu_);
  return highlightForm_;
}

void CScreenCapture::SetHighlightAlpha(BYTE alpha) {
  std::lock_guard lk(mu_);
  highlightAlpha_ = alpha;
}

BYTE CScreenCapture::GetHighlightAlpha() {
  std::lock_guard lk(mu_);
  return highlightAlpha_;
}

void CScreenCapture::SetHighlightColor(BYTE red, BYTE green, BYTE blue) {
  std::lock_guard lk(mu_);
  colour24_[0] = colour32_[0] = blue;
  colour24_[1] = colour32_[1] = green;
  colour24_[2] = colour32_[2] = red;
  colour32_[3] = 0;
}

void CScreenCapture::GetHighlightColor(BYTE* red, BYTE* green, BYTE* blue) {
  std::lock_guard lk(mu_);
  if (red) *red = colour24_[2];
  if (green) *green = colour24_[1];
  if (blue) *blue = colour24_[0];
}

void CScreenCapture::EnableWindowCapture(bool on) {
  std::lock_guard lk(mu_);
  windowCapture_ = on;
}

bool CScreenCapture::IsWindowCapture() {
  std::lock_guard lk(mu_);
  return windowCapture_;
}

void CScreenCapture::SetCaptureWindow(WindowHandle window) {
  std::lock_guard lk(mu_);
  captureWindow_ = window;
  windowCapture_ = true;
}

void CScreenCapture::StartPickWindow() { picker_.Start(); }

WindowHandle CScreenCapture::StopPickWindow() {
  // The picker's thread never takes mu_, so stopping it needs no lock of ours.
  const WindowHandle picked = picker_.Stop();
  std::lock_guard lk(mu_);
  captureWindow_ = picked;
  return picked;
}

bool CScreenCapture::SetCaptureRectLocked(const RECT& r) {
  if (r.right < r.left || r.bottom < r.top) return false;
  // In 64 bits: the coordinates may come from another program's window.
  int64_t right = r.right;
  if (right - r.left < kMinCaptureWidth) right += kMinCaptureWidth;
  // The encoder and the scaler want widths that are multiples of 4.
  right -= (right - r.left) % 4;
  const int64_t width = right - r.left;
  const int64_t height = int64_t{r.bottom} - r.top;
  if (width > kMaxCaptureSide || height > kMaxCaptureSide || right > INT32_MAX) {
    // Window capture offers the same window on every grab: say it once.
    if (!SameRect(r, lastRefused_)) {
      SC_LOG_INFO("CScreenCapture::SetCaptureRect",
                  "refused (%d,%d)-(%d,%d): a side is over %d pixels; keeping the rectangle",
                  r.left, r.top, r.right, r.bottom, static_cast<int>(kMaxCaptureSide));
    }
    lastRefused_ = r;
    return false;
  }
  rect_ = RECT{r.left, r.top, static_cast<LONG>(right), r.bottom};
  RebuildHeaderLocked();
  return true;
}

void CScreenCapture::RebuildHeaderLocked() {
  const int64_t w = int64_t{rect_.right} - rect_.left;
  const int64_t h = int64_t{rect_.bottom} - rect_.top;
  std::memset(&header_, 0, sizeof(header_));
  header_.info.biSize = sizeof(BITMAPINFOHEADER);
  header_.info.biWidth = static_cast<LONG>(w);
  // Positive although the rows run top-down: that is how the engine's pictures are described.
  header_.info.biHeight = static_cast<LONG>(h);
  header_.info.biPlanes = 1;
  header_.info.biBitCount = bitDepth_;
  header_.info.biCompression = BI_RGB;
  header_.info.biSizeImage = static_cast<DWORD>(w * h * bitDepth_ / 8);
}

bool CScreenCapture::Grab(const BITMAPINFOHEADER** header, const BYTE** data, int* size,
                          RECT* rect) {
  std::lock_guard lk(mu_);
  platform::Screen* screen = grabber_.screen();
  POINT cursor{0, 0};
  // Asking where the pointer is costs a round trip to the server: only following it and the
  // highlight need to know (the cursor sprite comes with its own position).
  const bool wantPointer = (followCursor_ && !windowCapture_) || highlight_;
  const bool haveCursor = wantPointer && screen && screen->Pointer(cursor);

  if (windowCapture_) {
    RECT win;
    if (captureWindow_ && screen && screen->WindowRect(captureWindow_, win) &&
        !SameRect(win, rect_) && win.right > 0 && win.bottom > 0) {
      SetCaptureRectLocked(win);
    }
  } else if (followCursor_ && haveCursor) {
    const LONG w = rect_.right - rect_.left;
    const LONG h = rect_.bottom - rect_.top;
    rect_.left = cursor.x - w / 2;
    rect_.top = cursor.y - h / 2;
    rect_.right = rect_.left + w;
    rect_.bottom = rect_.top + h;
  }

  if (rect_.right - rect_.left != header_.info.biWidth ||
      rect_.bottom - rect_.top != header_.info.biHeight) {
    return false;
  }

  Frame& frame = frames_[nextFrame_];
  // At 32 bits a rectangle on the desktop is handed out where the server put it: copying the
  // whole picture (8 MB at 1920 x 1080) at every grab costs about a third of what fitting it into
  // the output does. It stays untouched until the next grab, as a frame of ours would.
  uint8_t* picture = bitDepth_ == 32 ? grabber_.GrabShared(rect_, drawCursor_, opaque_) : nullptr;
  if (picture == nullptr) {
    const int64_t reserve = int64_t{header_.info.biWidth} * header_.info.biHeight * 4;
    frame.buffer.Reserve(static_cast<int>(std::max<int64_t>(reserve, 1)));
    if (!frame.buffer.data || frame.buffer.capacity < reserve) return false;
    if (grabber_.Grab(rect_, frame.buffer.data, bitDepth_, drawCursor_) <= 0) {
      if (!grabFailing_) {
        SC_LOG_INFO("CScreenCapture::Grab", "no picture of (%d,%d)-(%d,%d) at %d bits", rect_.left,
                    rect_.top, rect_.right, rect_.bottom, bitDepth_);
      }
      grabFailing_ = true;
      return false;
    }
    picture = frame.buffer.data;
  }
  grabFailing_ = false;
  if (highlight_ && haveCursor && (bitDepth_ == 24 || bitDepth_ == 32)) {
    PaintHighlightLocked(picture, cursor);
  }
  frame.header = header_;
  if (header) *header = &frame.header.info;
  if (data) *data = picture;
  if (size) *size = static_cast<int>(header_.info.biSizeImage);
  if (rect) *rect = rect_;
  nextFrame_ ^= 1;
  return true;
}

void CScreenCapture::PaintHighlightLocked(uint8_t* picture, POINT cursor) const {
  const int w = rect_.right - rect_.left;
  const int h = rect_.bottom - rect_.top;
  const int px = cursor.x - rect_.left;
  const int py = cursor.y - rect_.top;
  if (px < 0 || py < 0 || px > w - 1 || py > h - 1) return;

  int a, b;
  switch (highlightForm_) {
    case 0:  // square
    case 2:  // circle
      a = b = highlightWidth_;
      break;
    case 1:  // rectangle
    case 3:  // ellipse
      a = highlightWidth_;
      b = highlightHeight_;
      break;
    default:
      return;
  }
  const bool round = highlightForm_ >= 2;
  const float ra = a * 0.5f;
  const float rb = b * 0.5f;
  if (round && (ra < 1 || rb < 1)) return;

  // At 32 bits the fourth byte stays 255, as in every 32-bit picture: the highlight colours only
  // blue, green and red.
  const int bytes = bitDepth_ / 8;
  const BYTE* colour = colour24_;
  const int ha = a / 2;
  const int hb = b / 2;
  for (int i = std::max(py - hb, 0); i < std::min(py + hb, h); ++i) {
    for (int j = std::max(px - ha, 0); j < std::min(px + ha, w); ++j) {
      if (round) {
        const float di = static_cast<float>(i - py);
        const float dj = static_cast<float>(j - px);
        if (di * di / (rb * rb) + dj * dj / (ra * ra) >= 1) continue;
      }
      uint8_t* p = picture + (static_cast<size_t>(i) * w + j) * bytes;
      for (int c = 0; c < 3; ++c) {
        const int in = p[c];
        p[c] = static_cast<uint8_t>((in * 256 + (colour[c] - in) * highlightAlpha_) >> 8);
      }
    }
  }
}
