// What the source, resolution and camera dialogs ask of the main window, and the private messages
// they post to it. UI thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/skin/Messages.h"

class CScreenCaptureProxy;

// Posted by the camera chooser to its owner: wParam a source type (PROXY_SOURCE_CAMERA).
inline constexpr UINT WM_SWITCH_SOURCE = 0x401;
// Posted by the main window to itself when a typed output size is beyond the account's largest.
inline constexpr UINT WM_RESOLUTION_TOO_LARGE = 0x403;
// Posted by the camera layout window to its owner: wParam 1 for the layout "cind", 0 for "dinc".
inline constexpr UINT WM_CAMERA_LAYOUT = 4039;

class ISourceHost {
 public:
  // A capture size: "W" "x" "H", or "全屏" for the whole screen.
  virtual void ApplyCaptureSize(const std::wstring& text) = 0;
  // Back to the desktop source: file failure cleared, source type 1, the proxy's desktop source,
  // the frame shown unless a window or the whole screen is captured.
  virtual void UseDesktopSteps() = 0;
  virtual std::shared_ptr<CScreenCaptureProxy> GetProxy() const = 0;
  // An analytics event, count 1; texts in code page 936; message may be null.
  virtual void RecordEvent(const std::string& key, const std::string* message,
                           const std::map<std::string, std::string>& segmentation) = 0;

 protected:
  ~ISourceHost() = default;
};
