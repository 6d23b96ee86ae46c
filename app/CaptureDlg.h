// CCaptureDlg: the frame the presenter lays over the part of the desktop to publish. Its inside is
// cut out of the window (the X SHAPE extension, through QWidget::setMask), so the screen grab sees
// the desktop there without a compositor; the caption strip and a 3-pixel ring stay. It reports the
// capture control's rectangle to its notify receiver, follows the pointer from a timer of its own
// and, in the ratio mode, resizes from its border at the output size's aspect ratio.
// Everything here runs on the UI thread, the follow timer included.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "app/skin/Window.h"

class CScreenCaptureProxy;
struct UserInfo;

// How the frame may be sized: freely, not at all (the output size is locked), or at the output
// size's aspect ratio.
inline constexpr int CAPTURE_MODE_FREE = 1;
inline constexpr int CAPTURE_MODE_LOCKED = 2;
inline constexpr int CAPTURE_MODE_RATIO = 3;

// The caption strip above the capture control, and the visible ring of the control around the
// captured area (the engine proxy shrinks the reported rectangle by it on each side).
inline constexpr int kCaptureCaptionHeight = 31;
inline constexpr int kCaptureBorder = 3;

// The frame's top-left corner that centres a frame of that size on the pointer. Its top stays at
// most the caption's height above the screen, so the captured area never leaves the top edge.
POINT FollowPosition(POINT cursor, int frameWidth, int frameHeight);

// The frame's new size for a ratio drag to the client point (x, y): a landscape frame follows x,
// a portrait or square one follows y, and the other side keeps outWidth : outHeight. The result is
// cut back at the right and bottom edges of the virtual screen. Nothing for a point left of or
// above the frame, or an output size without area.
std::optional<skin::SIZE> RatioResize(const RECT& window, int x, int y, int outWidth, int outHeight,
                                      const RECT& virtualScreen);

class CCaptureDlg : public skin::WindowImplBase {
 public:
  class CCaptureNotify {
   public:
    virtual ~CCaptureNotify() = default;
    // The capture control's rectangle in screen coordinates.
    virtual void OnCaptureRectChanged(const RECT& rect) = 0;
    // The frame was asked to close (by the window manager, as with Alt+F4): the receiver decides
    // whether the program ends. UI thread.
    virtual void OnCaptureClose() {}
  };

  // The pointer is followed at this period: fast enough to look smooth, and one X round trip.
  static constexpr UINT kFollowTimer = 1;
  static constexpr UINT kFollowPeriodMs = 10;

  explicit CCaptureDlg(CCaptureNotify* notify);
  ~CCaptureDlg() override;

  void SetProxy(std::shared_ptr<CScreenCaptureProxy> proxy);
  // Shows the size on the labels and reports the rectangle, while the frame is shown.
  void ReportCaptureRect();
  void OnWindowSize(skin::TNotifyUI& msg);

  int GetMode() const { return m_iMode; }
  void SetMode(int mode) { m_iMode = mode; }
  bool IsSmooth() const { return m_bSmooth != 0; }
  void SetSmooth(bool smooth) { m_bSmooth = smooth ? 1 : 0; }
  // The rectangle of the last report.
  RECT GetLastRect();

  skin::LRESULT HandleMessage(UINT message, skin::WPARAM wParam, skin::LPARAM lParam) override;

 protected:
  std::string GetWindowClassName() const override { return "CaptureDlg"; }
  std::wstring GetSkinFile() override { return L"dlg_Capture.xml"; }
  void InitWindow() override;
  void Notify(skin::TNotifyUI& msg) override;
  const skin::NotifyMap* GetMessageMap() const override;
  skin::LRESULT HandleCustomMessage(UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                                    bool& handled) override;

 private:
  // The capture control's rectangle in client coordinates: the client area below the caption.
  // Taken from the window's size, which a hidden window already has while its layout waits for it
  // to be shown.
  RECT CaptureClientRect() const;
  bool CaptureRect(RECT& screen) const;
  void Report(const RECT& rect);
  // Cuts the captured area out of the window, so clicks and the screen grab pass through it.
  void UpdateShape();
  void ShowSize(const RECT& rect);
  bool IsInCaption(POINT screen) const;
  void ResizeKeepingRatio(int x, int y);
  void FollowCursor();

  UserInfo* m_pAccount = nullptr;
  unsigned char m_bFollow = 1;
  unsigned char m_bSmooth = 1;
  std::mutex m_lock;  // around storing the last rectangle and telling the receiver
  RECT m_rcLast{0, 0, 0, 0};
  skin::CControlUI* m_pCapture = nullptr;
  skin::CControlUI* m_pWidthLabel = nullptr;
  skin::CControlUI* m_pHeightLabel = nullptr;
  CCaptureNotify* m_pNotify;
  int m_iMode = CAPTURE_MODE_FREE;
  std::shared_ptr<CScreenCaptureProxy> m_pProxy;
  int m_iDragging = 0;
};
