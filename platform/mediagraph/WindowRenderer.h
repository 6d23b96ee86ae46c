// WindowRenderer: the system's video renderer. It paints every bottom-up RGB24 picture it
// receives, the moment it arrives (the graph has no clock), stretched over an area of its owner
// window, through a display connection of its own. Its window controls are the VideoWindow
// subset the preview sets up. Threads: the controls on the graph's control thread; pictures on
// the streaming thread; the renderer's lock keeps the two apart.
#pragma once

#include <memory>
#include <mutex>

#include "platform/mediagraph/BaseRenderer.h"

namespace platform {
class WindowPainter;
}

namespace mediagraph {

// The window of a video renderer: its owner (the window pictures appear in), its style, the window
// that receives its input, whether it shows, and where inside the owner.
class VideoWindow {
 public:
  virtual ~VideoWindow() = default;
  // Opens the painter for the owner; E_FAIL when the display cannot be opened.
  virtual HRESULT SetOwner(WindowHandle owner) = 0;
  virtual HRESULT SetWindowStyle(long style) = 0;
  virtual HRESULT SetMessageDrain(WindowHandle drain) = 0;
  virtual HRESULT SetVisible(bool visible) = 0;
  // The area in the owner; E_UNEXPECTED without an owner, E_INVALIDARG for a negative size.
  virtual HRESULT SetWindowPosition(long left, long top, long width, long height) = 0;
};

class WindowRenderer : public BaseRenderer, public VideoWindow {
 public:
  WindowRenderer();
  ~WindowRenderer() override;

  // Video, RGB24, a VideoInfo block with a width and height above 0: bottom-up pictures only.
  HRESULT CheckMediaType(const MediaType& mt) override;
  HRESULT SetMediaType(const MediaType& mt) override;
  HRESULT DoRenderSample(MediaSample* sample) override;

  HRESULT SetOwner(WindowHandle owner) override;
  // Input reaches the owner directly (the pictures are drawn into it, no window of the renderer's
  // own is between), so style and drain change nothing.
  HRESULT SetWindowStyle(long style) override;
  HRESULT SetMessageDrain(WindowHandle drain) override;
  HRESULT SetVisible(bool visible) override;
  HRESULT SetWindowPosition(long left, long top, long width, long height) override;

 private:
  std::mutex mu_;
  std::unique_ptr<platform::WindowPainter> painter_;  // guarded by mu_
  BITMAPINFOHEADER header_{};                         // guarded by mu_
  RECT area_{};                                       // guarded by mu_
  bool visible_ = false;                              // guarded by mu_
};

}  // namespace mediagraph
