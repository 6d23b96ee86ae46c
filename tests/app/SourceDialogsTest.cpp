// The source and resolution dialogs on the offscreen platform, against a recording engine behind
// a real engine proxy: the camera windows, the capture-size dialog, the window chooser over a
// synthetic desktop and the preview host. Each leaves a screenshot.
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/CameraWnd.h"
#include "app/CapResSelectDlg.h"
#include "app/CapSoftDlg.h"
#include "app/PreviewDlg.h"
#include "app/ScreenCaptureProxy.h"
#include "app/SourceHost.h"
#include "app/skin/Lists.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "platform/screen/SyntheticScreen.h"
#include "tests/app/RecordingEngine.h"

using namespace skin;
using apptest::Calls;
using Journal = std::vector<std::string>;

namespace {

std::string Utf8(const std::wstring& text) { return QString::fromStdWString(text).toStdString(); }

void SaveScreenshot(QWidget* widget, const std::string& name) {
  const std::string folder = std::string(CASTORA_ARTIFACTS_DIR) + "/screenshots";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(widget->grab().save(QString::fromStdString(folder + "/" + name + ".png")));
}

// The main window's side of the dialogs: what they ask of it, and the messages posted to it.
class Host : public ISourceHost, public WindowImplBase {
 public:
  std::shared_ptr<CScreenCaptureProxy> proxy;
  Journal journal;

  std::shared_ptr<CScreenCaptureProxy> GetProxy() const override { return proxy; }
  void ApplyCaptureSize(const std::wstring& text) override {
    journal.push_back("ApplyCaptureSize " + Utf8(text));
  }
  void UseDesktopSteps() override { journal.push_back("UseDesktopSteps"); }
  void RecordEvent(const std::string& key, const std::string*,
                   const std::map<std::string, std::string>& segmentation) override {
    std::string entry = key;
    for (const auto& [k, v] : segmentation) entry += " " + k + "=" + v;
    journal.push_back(entry);
  }

 protected:
  std::string GetWindowClassName() const override { return "HostWnd"; }
  std::wstring GetSkinFile() override { return L"dlg_CapResSelect.xml"; }
  LRESULT HandleCustomMessage(UINT message, WPARAM wParam, LPARAM, bool&) override {
    if (message == WM_SWITCH_SOURCE || message == WM_CAMERA_LAYOUT) {
      journal.push_back("posted " + std::to_string(message) + " " + std::to_string(wParam));
    }
    return 0;
  }
};

struct NoStatus : CScreenCaptureProxy::ScreenCaptureProxyNotify {
  void OnProxyStatus(const char*) override {}
};

class SourceDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CPaintManagerUI::SetResourcePath(QString(CASTORA_SKIN_DIR).toStdWString());
    saved_ = *UserInfo::GetInstance();
    CScreenCaptureProxy::Services s;
    s.createEngine = [this](IVornManagerNotify*) {
      engine_ = new apptest::RecordingEngine(&calls_);
      return engine_;
    };
    s.post = [](int, std::string) { return true; };
    s.resolve = [](const std::string&) { return std::nullopt; };
    s.dnsServer = [] { return nullptr; };
    s.record = [](const std::string&, const std::string*,
                  const CScreenCaptureProxy::Segmentation&) {};
    host_.proxy = std::make_shared<CScreenCaptureProxy>(&status_, s);
    host_.proxy->Init(0, apptest::kPreview);
    ASSERT_NE(host_.Create(0, L"main", 0, 0), 0u);
    calls_.clear();
  }
  void TearDown() override {
    DestroyWindow(host_.GetHWND());
    host_.proxy.reset();
    *UserInfo::GetInstance() = saved_;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Creates the dialog as the main window does (owned by it, centred, shown) and returns it.
  template <class W>
  W* Open(W* w, const wchar_t* title) {
    EXPECT_NE(w->Create(host_.GetHWND(), title, 0x96C80000, 0), 0u);
    w->CenterWindow();
    return w;
  }
  static CControlUI* Find(WindowImplBase* w, const char* name) {
    return w->GetPaintManager().FindControl(name);
  }
  static CListUI* List(WindowImplBase* w, const char* name) {
    return dynamic_cast<CListUI*>(Find(w, name));
  }
  static std::vector<std::string> Texts(CListUI* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->GetCount(); ++i) out.push_back(Utf8(list->GetItemAt(i)->GetText()));
    return out;
  }
  static void Click(WindowImplBase* w, const char* name) {
    dynamic_cast<CButtonUI*>(Find(w, name))->Activate();
  }
  // Runs the UI thread's posted work.
  static void Settle() { QTest::qWait(5); }

  Host host_;
  NoStatus status_;
  Calls calls_;
  apptest::RecordingEngine* engine_ = nullptr;
  UserInfo saved_;
};

TEST_F(SourceDialogsTest, TheCameraChooserListsTheCamerasAndConfirmsTheCameraSource) {
  UserInfo* account = UserInfo::GetInstance();
  account->_camIndex = 1;
  auto* w = Open(new CCameraDevWnd(host_.proxy), L"CameraDev");
  const HWND h = w->GetHWND();
  CListUI* list = List(w, "cameraList");
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"Cam A", "Cam B"}));
  EXPECT_EQ(list->GetCurSel(), 1);
  EXPECT_EQ(host_.proxy->m_iVideoDevice, 1);
  EXPECT_EQ(w->GetStyle() & WS_THICKFRAME, 0u);
  w->ShowWindow(true);
  SaveScreenshot(w->GetWidget(), "dlg_camera_dev");

  list->UserSelected(0);  // at once, before any confirmation; the proxy's index waits
  EXPECT_EQ(account->_camIndex, 0);
  EXPECT_EQ(account->_strCam, L"Cam A");
  EXPECT_EQ(host_.proxy->m_iVideoDevice, 1);
  Click(w, "comfirm");
  Settle();
  EXPECT_EQ(host_.journal, (Journal{"posted 1025 3"}));
  EXPECT_FALSE(IsWindow(h));  // closed, and the object went with its window
}

TEST_F(SourceDialogsTest, TheCameraLayoutConfirmPostsTheChosenLayout) {
  struct Case {
    const char* select;  // the option selected at confirmation, or null for neither
    Journal want;
  };
  const Case cases[] = {
      {"cind", {"posted 4039 1"}},
      {"dinc", {"posted 4039 0"}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select != nullptr ? c.select : "neither");
    host_.journal.clear();
    auto* w = Open(new CCameraInWnd(host_.proxy), L"CameraIn");
    const HWND h = w->GetHWND();
    EXPECT_EQ(List(w, "cameraList")->GetCount(), 2);
    auto* cind = dynamic_cast<COptionUI*>(Find(w, "cind"));
    if (c.select != nullptr) {
      dynamic_cast<COptionUI*>(Find(w, c.select))->Selected(true);
    } else {
      cind->Selected(false);
    }
    if (c.select != nullptr && std::string(c.select) == "cind") {
      w->ShowWindow(true);
      SaveScreenshot(w->GetWidget(), "wnd_camera_in");
    }
    Click(w, "comfirm");
    Settle();
    EXPECT_EQ(host_.journal, c.want);
    EXPECT_FALSE(IsWindow(h));
  }
}

TEST_F(SourceDialogsTest, TheCaptureSizeListAppliesAtOnceAndConfirmMakesTheDesktopTheSource) {
  UserInfo* account = UserInfo::GetInstance();
  account->_vecOutResolution = {L"全屏", L"320x240", L"640x480", L"1280x720"};
  account->_iResolutionIndex = 2;
  account->_iLockMode = 1;
  auto* locked = Open(new CCapResSelectDlg(&host_), L"CCapResSelectDlg");
  EXPECT_FALSE(List(locked, "resolutionList")->IsEnabled());
  Click(locked, "cancel");
  Settle();

  account->_iLockMode = 0;
  auto* w = Open(new CCapResSelectDlg(&host_), L"CCapResSelectDlg");
  CListUI* list = List(w, "resolutionList");
  EXPECT_TRUE(list->IsEnabled());
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"全屏", "320x240", "640x480", "1280x720"}));
  EXPECT_EQ(list->GetCurSel(), 2);
  EXPECT_TRUE(host_.journal.empty());  // opening applies nothing
  w->ShowWindow(true);
  SaveScreenshot(w->GetWidget(), "dlg_cap_res_select");

  list->UserSelected(3);
  EXPECT_EQ(account->_iResolutionIndex, 3);
  list->UserSelected(0);
  const std::string fullScreen936 = WideToAnsi(L"全屏");
  QTimer::singleShot(0, [&] { Click(w, "comfirm"); });
  EXPECT_EQ(w->ShowModal(), IDOK);
  EXPECT_EQ(host_.journal, (Journal{"ApplyCaptureSize 1280x720", "ApplyCaptureSize 全屏",
                                    "PutClick CaptureSize=" + fullScreen936 + " msg=SelectWindows",
                                    "ApplyCaptureSize 全屏", "UseDesktopSteps"}));

  // Cancelling keeps what the list already applied.
  host_.journal.clear();
  auto* again = Open(new CCapResSelectDlg(&host_), L"CCapResSelectDlg");
  EXPECT_EQ(List(again, "resolutionList")->GetCurSel(), 0);
  List(again, "resolutionList")->UserSelected(1);
  QTimer::singleShot(0, [&] { Click(again, "cancel"); });
  EXPECT_EQ(again->ShowModal(), IDOK);
  EXPECT_EQ(host_.journal, (Journal{"ApplyCaptureSize 320x240"}));
  EXPECT_EQ(account->_iResolutionIndex, 1);
}

TEST_F(SourceDialogsTest, TheWindowChooserListsEachShownTitleOnceAndHandsOverTheLaterWindow) {
  platform::SyntheticDesktop desktop(1280, 720);
  desktop.SetWindow(0x101, RECT{0, 0, 100, 100});         // "b"
  desktop.SetWindow(0x102, RECT{0, 0, 100, 100});         // "a", below the second "a"
  desktop.SetWindow(0x103, RECT{0, 0, 100, 100});         // "a"
  desktop.SetWindow(0x104, RECT{0, 0, 100, 100}, false);  // "c", not shown
  desktop.SetWindow(0x105, RECT{0, 0, 100, 100});         // no title
  for (auto [window, title] : {std::pair{0x101, "b"}, {0x102, "a"}, {0x103, "a"}, {0x104, "c"}}) {
    desktop.SetWindowTitle(window, title);
  }
  auto* w = Open(new CCapSoftDlg(host_.proxy, &host_, desktop.Open()), L"SOFTDLG");
  const HWND h = w->GetHWND();
  CListUI* list = List(w, "softwareList");
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"请选择", "a", "b"}));
  EXPECT_EQ(list->GetCurSel(), 0);
  w->ShowWindow(true);
  SaveScreenshot(w->GetWidget(), "dlg_cap_soft");

  list->UserSelected(1);
  EXPECT_EQ(calls_, (Calls{"SetCaptureWindow 258"}));  // 0x102: enumerated after 0x103
  list->UserSelected(0);
  EXPECT_EQ(calls_.size(), 1u);  // "请选择" is no window

  // A window gone since the dialog opened is refused and leaves the list.
  desktop.RemoveWindow(0x101);
  list->UserSelected(2);
  Settle();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"请选择", "a"}));
  EXPECT_EQ(list->GetCurSel(), 0);

  QTimer::singleShot(0, [&] { Click(w, "comfirm"); });
  EXPECT_EQ(w->ShowModal(), IDOK);
  EXPECT_EQ(host_.journal, (Journal{"UseDesktopSteps"}));
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(SourceDialogsTest, ThePreviewHostsANativeWindowThatFollowsItsControl) {
  PreviewDlg preview(&host_);
  const std::unique_ptr<CControlUI> made(preview.CreateControl("wndmediadisplay"));
  EXPECT_NE(dynamic_cast<CWndUI*>(made.get()), nullptr);
  ASSERT_NE(preview.Create(host_.GetHWND(), L"PreviewDlg", 0x10CF0000, 0), 0u);
  CWndUI* media = preview.GetMediaControl();
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(preview.CreateControl("Label"), nullptr);
  EXPECT_NE(media->GetNativeWindow(), 0u);
  EXPECT_TRUE(media->GetWidget()->testAttribute(Qt::WA_NativeWindow));
  EXPECT_EQ(media->GetBkColor(), 0xFF000000u);
  preview.ShowWindow(true);
  SaveScreenshot(preview.GetWidget(), "dlg_preview");
  const RECT pos = media->GetPos();
  EXPECT_EQ((std::vector<LONG>{pos.left, pos.top, pos.right, pos.bottom}),
            (std::vector<LONG>{0, 30, 400, 330}));
  media->SetVisible(false);
  EXPECT_FALSE(media->GetWidget()->isVisible());
  media->SetVisible(true);
  EXPECT_TRUE(media->GetWidget()->isVisible());
}

}  // namespace
