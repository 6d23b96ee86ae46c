// The camera chooser (CCameraDevWnd) and the camera layout window (CCameraInWnd): both list the
// engine's cameras, keep the account's choice and tell their owner, the main window, what was
// confirmed. Without a camera they say so and confirm nothing, so the source stays as it was. Each
// deletes itself once its window has gone, so the main window keeps their handles, not pointers. UI
// thread only.
#pragma once

#include <memory>

#include "app/skin/Lists.h"
#include "app/skin/Window.h"

class CScreenCaptureProxy;

class CCameraDevWnd : public skin::WindowImplBase {
 public:
  explicit CCameraDevWnd(std::shared_ptr<CScreenCaptureProxy> proxy);
  ~CCameraDevWnd() override;

 protected:
  std::string GetWindowClassName() const override { return "CameraDev"; }
  std::wstring GetSkinFile() override { return L"wnd_CameraDev.xml"; }
  void InitWindow() override;
  void OnClick(skin::TNotifyUI& msg) override;
  void OnFinalMessage(HWND window) override;
  const skin::NotifyMap* GetMessageMap() const override;
  void OnItemSelect(skin::TNotifyUI& msg);
  // The engine listed at least one camera.
  bool HasCamera() const;

  skin::CControlUI* m_pCloseBtn = nullptr;
  skin::CControlUI* m_pConfirmBtn = nullptr;
  skin::CListUI* m_pCameraList = nullptr;
  std::shared_ptr<CScreenCaptureProxy> m_pProxy;
};

class CCameraInWnd : public CCameraDevWnd {
 public:
  using CCameraDevWnd::CCameraDevWnd;

 protected:
  std::string GetWindowClassName() const override { return "CameraIn"; }
  std::wstring GetSkinFile() override { return L"wnd_CameraIn.xml"; }
  void InitWindow() override;
  void OnClick(skin::TNotifyUI& msg) override;

 private:
  skin::COptionUI* m_pCind = nullptr;
  skin::COptionUI* m_pDinc = nullptr;
};
