// The preview window: its windows, its window procedure, painting and the mode-1 graphs.
#include "engine/VideoShowMain.h"

#include <cstring>

#include "engine/LogWriter.h"

namespace {

// Timer ids, one per window.
constexpr int kVideoTimer = 0;
constexpr int kFullScreenTimer = 1;

constexpr wchar_t kTooLargeErr[] = L"视频数据长度太大";

// Copies a picture into a reused buffer; an empty buffer when it cannot (painted black).
void Store(ByteBuffer& buffer, const uint8_t* data, int length) {
  if (!data || length <= 0) {
    buffer.length = 0;
    return;
  }
  if (buffer.capacity < length) buffer.Reserve(length);
  if (buffer.capacity < length || !buffer.data) {
    buffer.length = 0;
    return;
  }
  std::memcpy(buffer.data, data, static_cast<size_t>(length));
  buffer.length = length;
}

RECT Sized(const RECT& r) { return RECT{0, 0, r.right - r.left, r.bottom - r.top}; }

}  // namespace

IVideoShowVMR* CVideoShowMain::Create(IClock* clock) {
  return new CVideoShowMain(clock != nullptr ? clock : &SystemClock());
}

CVideoShowMain::CVideoShowMain(IClock* clock) : clock_(clock) {
  // Held while display_ is set: the event thread starts inside the open.
  std::lock_guard lock(mu_);
  std::string error;
  display_ = platform::OpenX11PreviewDisplay(
      nullptr, [this](const platform::PreviewMessage& m) { WindowProc(m); }, &error);
  if (!display_) {
    SC_LOG_INFO("CVideoShowMain::CVideoShowMain", "no preview windows: %s", error.c_str());
    return;
  }
  monitor_ = display_->PrimaryMonitor();
  fullWindow_ = display_->CreateWindow(monitor_, true);
  videoWindow_ = display_->CreateWindow(RECT{0, 0, kInitialWidth, kInitialHeight}, false);
}

CVideoShowMain::~CVideoShowMain() = default;

bool CVideoShowMain::Start(const BITMAPINFOHEADER* header, WindowHandle host, std::wstring* error) {
  std::lock_guard lock(mu_);
  if (started_) return true;
  started_ = true;
  host_ = host;
  // The header alone: what follows it in the caller's memory is not the preview's.
  header_ = header != nullptr ? *header : BITMAPINFOHEADER{};
  pictureReceived_ = false;
  lastPaintMs_ = clock_->NowMs();
  fullScreen_ = false;
  if (host == 0 || !display_ || videoWindow_ == 0 || fullWindow_ == 0) {
    // Going live without a host (the engine's own tests and benchmarks): nothing is shown.
    host_ = 0;
    return true;
  }
  int width = 0, height = 0;
  if (!display_->ClientSize(host, &width, &height) ||
      !display_->SetParent(videoWindow_, host, RECT{0, 0, width, height})) {
    SC_LOG_INFO("CVideoShowMain::Start", "host 0x%lx is not a window: nothing is shown",
                static_cast<unsigned long>(host));
    host_ = 0;
    return true;
  }
  videoArea_ = RECT{0, 0, width, height};
  display_->Show(videoWindow_, true);
  display_->Move(fullWindow_, monitor_);
  display_->Show(fullWindow_, false);

  if (mode_ == 0) {
    display_->SetTimer(videoWindow_, kVideoTimer, kPaintIntervalMs);
    return true;
  }
  SC_LOG_DEBUG("CVideoShowMain::Start", "%s", "start m_vmrShowChildWnd");
  bool result = StartGraphLocked(videoGraph_, videoWindow_, width, height, error);
  SC_LOG_DEBUG("CVideoShowMain::Start", "%s", "finish m_vmrShowChildWnd\n");
  if (result) {
    const RECT full = Sized(monitor_);
    result = StartGraphLocked(fullGraph_, fullWindow_, full.right, full.bottom, error);
    SC_LOG_DEBUG("CVideoShowMain::Start", "%s", "finish m_vmrShowFullscreenWnd\n");
  }
  return result;
}

bool CVideoShowMain::StartGraphLocked(std::unique_ptr<CVMRFilterGraph>& slot, WindowHandle window,
                                      int width, int height, std::wstring* error) {
  slot.reset();
  auto graph = std::make_unique<CVMRFilterGraph>();
  HRESULT hr = graph->Build(kGraphFrameLimit, header_, window, width, height, error);
  if (SUCCEEDED(hr)) hr = graph->Run();
  if (FAILED(hr)) {
    SC_LOG_INFO("CVideoShowMain::Start", "preview graph failed: 0x%08x", static_cast<unsigned>(hr));
    return false;
  }
  slot = std::move(graph);
  return true;
}

void CVideoShowMain::DestroyGraphsLocked() {
  // Each graph stops (its streaming threads joined) as it goes.
  videoGraph_.reset();
  fullGraph_.reset();
}

void CVideoShowMain::Stop() {
  std::lock_guard lock(mu_);
  if (!started_) return;
  started_ = false;
  if (display_) {
    display_->KillTimer(videoWindow_, kVideoTimer);
    display_->KillTimer(fullWindow_, kFullScreenTimer);
    display_->Show(videoWindow_, false);
    display_->Show(fullWindow_, false);
  }
  DestroyGraphsLocked();
}

bool CVideoShowMain::PushFrame(const uint8_t* data, int length, std::wstring* error) {
  return Push(data, length, error, mainPicture_);
}

bool CVideoShowMain::PushFrameGdi(const uint8_t* data, int length, void*) {
  std::wstring ignored;
  Push(data, length, &ignored, smallPicture_);
  return true;
}

bool CVideoShowMain::Push(const uint8_t* data, int length, std::wstring* error, ByteBuffer& slot) {
  bool result = true;
  std::lock_guard lock(mu_);
  pictureReceived_ = true;
  if (mode_ == 1) {
    // The hidden window's graph first, then the visible one's, whose refusal is the result.
    CVMRFilterGraph* shown = fullScreen_ ? fullGraph_.get() : videoGraph_.get();
    CVMRFilterGraph* hidden = fullScreen_ ? videoGraph_.get() : fullGraph_.get();
    for (CVMRFilterGraph* graph : {hidden, shown}) {
      if (graph == nullptr) continue;
      bool taken = false;
      if (length > kGraphFrameLimit) {
        if (error) error->append(kTooLargeErr);
      } else {
        taken = graph->SetFrame(data, length);
      }
      if (!taken && graph == shown) result = false;
    }
  } else {
    Store(slot, data, length);
    latest_ = &slot;
  }
  if (!released_ && display_) {
    display_->Post(fullScreen_ ? fullWindow_ : videoWindow_, kPaintMessage);
  }
  return result;
}

void CVideoShowMain::SetMode(int mode) { mode_ = mode; }

void CVideoShowMain::Release() {
  {
    std::lock_guard lock(mu_);
    started_ = false;
    released_ = true;
    DestroyGraphsLocked();
  }
  // Not under the lock: the event thread may be waiting for it in the window procedure, which
  // from now on returns at once (display_ is null while the thread is being ended).
  display_.reset();
  delete this;
}

void CVideoShowMain::WindowProc(const platform::PreviewMessage& m) {
  using platform::PreviewEvent;
  std::lock_guard lock(mu_);
  if (released_) return;
  const uint64_t now = clock_->NowMs();
  switch (m.event) {
    case PreviewEvent::kPaint:
      if (mode_ == 0) {
        PaintLocked();
      } else if (!pictureReceived_) {
        int width = 0, height = 0;
        if (display_->ClientSize(m.window, &width, &height)) {
          display_->FillBlack(m.window, RECT{0, 0, width, height});
        }
      }
      break;
    case PreviewEvent::kEscape:
      if (fullScreen_) {
        ShowCursorLocked();
        lastActivityMs_ = now;
        LeaveFullScreenLocked();
      }
      break;
    case PreviewEvent::kTimer:
      if (mode_ == 0 && now - lastPaintMs_ > static_cast<uint64_t>(kPaintIntervalMs)) PaintLocked();
      if (fullScreen_ && cursorShown_ &&
          now - lastActivityMs_ > static_cast<uint64_t>(kCursorIdleMs)) {
        display_->SetCursorVisible(fullWindow_, false);
        cursorShown_ = false;
      }
      break;
    case PreviewEvent::kPointerMove:
      if (m.x != lastMouseX_ || m.y != lastMouseY_) {
        lastMouseX_ = m.x;
        lastMouseY_ = m.y;
        ShowCursorLocked();
        lastActivityMs_ = now;
      }
      break;
    case PreviewEvent::kButtonDown:
      // The host sees a click on the picture as a click on itself.
      if (m.window == videoWindow_) display_->ForwardButtonDown(m.window);
      break;
    case PreviewEvent::kDoubleClick:
      ShowCursorLocked();
      lastActivityMs_ = now;
      if (fullScreen_) {
        LeaveFullScreenLocked();
      } else {
        EnterFullScreenLocked();
      }
      break;
    case PreviewEvent::kPosted:
      if (m.id == kPaintMessage) PaintLocked();
      break;
  }
}

void CVideoShowMain::PaintLocked() {
  lastPaintMs_ = clock_->NowMs();
  // Mode 1 pictures are the graphs' to paint; without a host nothing is shown.
  if (mode_ != 0 || !started_ || host_ == 0) return;
  WindowHandle target = fullWindow_;
  RECT area = Sized(monitor_);
  if (!fullScreen_) {
    // The video window covers the host, whatever size the host has taken since.
    int width = 0, height = 0;
    if (!display_->ClientSize(host_, &width, &height)) return;
    target = videoWindow_;
    area = RECT{0, 0, width, height};
    if (std::memcmp(&area, &videoArea_, sizeof area) != 0) {
      display_->Move(videoWindow_, area);
      videoArea_ = area;
    }
  }
  // Rows top-down, as the engine makes them; only a picture its header fully describes is
  // painted, anything else shows black.
  platform::PictureView picture;
  if (latest_ != nullptr && header_.biBitCount == 24) {
    picture = platform::PictureView{latest_->data, static_cast<size_t>(latest_->length),
                                    header_.biWidth, header_.biHeight, false};
  }
  display_->Paint(target, picture, area);
}

void CVideoShowMain::EnterFullScreenLocked() {
  if (!started_ || host_ == 0) return;
  display_->Show(videoWindow_, false);
  display_->Show(fullWindow_, true);
  fullScreen_ = true;
  display_->KillTimer(videoWindow_, kVideoTimer);
  display_->SetTimer(fullWindow_, kFullScreenTimer, kPaintIntervalMs);
}

void CVideoShowMain::LeaveFullScreenLocked() {
  display_->Show(fullWindow_, false);
  display_->Show(videoWindow_, true);
  fullScreen_ = false;
  display_->KillTimer(fullWindow_, kFullScreenTimer);
  display_->SetTimer(videoWindow_, kVideoTimer, kPaintIntervalMs);
}

void CVideoShowMain::ShowCursorLocked() {
  if (cursorShown_) return;
  display_->SetCursorVisible(fullWindow_, true);
  cursorShown_ = true;
}
