// The capture-area frame: where following puts it, the ratio drag, when it reports, its labels,
// and (under a private Xvfb, in a child process on Qt's xcb platform) the hole in its shape, the
// pointer it follows and its destruction while following.
#include <QApplication>
#include <QCursor>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/CaptureDlg.h"
#include "app/ScreenCaptureProxy.h"
#include "app/skin/Controls.h"
#include "common/UserInfo.h"
#include "platform/screen/Screen.h"
#include "tests/app/QtWait.h"
#include "tests/support/TestSupport.h"
#include "tests/support/X11Scene.h"
#include "tests/support/XvfbServer.h"

using namespace skin;

namespace {

using Rect = std::vector<LONG>;
Rect R(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

using apptest::PumpUntil;

struct Receiver : CCaptureDlg::CCaptureNotify {
  std::vector<RECT> rects;
  void OnCaptureRectChanged(const RECT& r) override { rects.push_back(r); }
};

struct NoHost : CScreenCaptureProxy::ScreenCaptureProxyNotify {
  void OnProxyStatus(const char*) override {}
};

// A frame as the main window makes it: no parent, hidden, the account's flags as given.
class CaptureDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CPaintManagerUI::SetResourcePath(QString(CASTORA_SKIN_DIR).toStdWString());
    UserInfo* account = UserInfo::GetInstance();
    saved_ = {account->_iMouseFollow, account->_iSmoothZoom};
  }
  void TearDown() override {
    frame_.reset();
    UserInfo::GetInstance()->_iMouseFollow = saved_.first;
    UserInfo::GetInstance()->_iSmoothZoom = saved_.second;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  HWND Make(bool follow, bool smooth) {
    UserInfo::GetInstance()->_iMouseFollow = follow;
    UserInfo::GetInstance()->_iSmoothZoom = smooth;
    frame_ = std::make_unique<CCaptureDlg>(&receiver_);
    const HWND h = frame_->Create(0, L"CaptureDlg", 0x10CF0000, 0);
    EXPECT_NE(h, 0u);
    frame_->ShowWindow(false);
    return h;
  }
  std::wstring Label(const char* name) {
    return frame_->GetPaintManager().FindControl(name)->GetText();
  }

  Receiver receiver_;
  std::unique_ptr<CCaptureDlg> frame_;
  std::pair<bool, bool> saved_;
};

TEST(CaptureGeometry, FollowingCentresTheFrameAndKeepsItsTopAtMostACaptionAboveTheScreen) {
  struct Case {
    const char* name;
    POINT cursor;
    int w, h;
    POINT want;
  };
  const Case cases[] = {
      {"centred", {500, 400}, 206, 237, {397, 282}},
      {"odd sizes truncate", {500, 400}, 207, 239, {397, 281}},
      {"top clamped", {300, 0}, 206, 237, {197, -31}},
      {"just at the clamp", {300, 87}, 206, 237, {197, -31}},
      {"left edge is not clamped", {0, 400}, 206, 237, {-103, 282}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const POINT at = FollowPosition(c.cursor, c.w, c.h);
    EXPECT_EQ((Rect{at.x, at.y}), (Rect{c.want.x, c.want.y}));
  }
}

TEST(CaptureGeometry, ARatioDragKeepsTheOutputShapeWithinTheDesktop) {
  const RECT desktop{0, 0, 1920, 1080};
  struct Case {
    const char* name;
    RECT window;
    int x, y, outW, outH;
    std::optional<Rect> want;  // width, height
  };
  const Case cases[] = {
      {"landscape follows x", {100, 100, 500, 300}, 640, 10, 16, 9, Rect{640, 360}},
      {"portrait follows y", {100, 100, 300, 500}, 10, 400, 3, 4, Rect{300, 400}},
      {"square follows y", {100, 100, 300, 300}, 999, 300, 4, 3, Rect{400, 300}},
      {"cut at the right edge", {1500, 100, 1700, 150}, 900, 10, 16, 9, Rect{420, 236}},
      {"cut at the bottom edge", {100, 900, 200, 1000}, 10, 400, 4, 3, Rect{240, 180}},
      {"left of the frame", {100, 100, 500, 300}, -1, 10, 16, 9, std::nullopt},
      {"output without height", {100, 100, 500, 300}, 600, 10, 16, 0, std::nullopt},
      {"output without width", {100, 100, 500, 300}, 600, 10, 0, 9, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SIZE> got = RatioResize(c.window, c.x, c.y, c.outW, c.outH, desktop);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ((Rect{got->cx, got->cy}), *c.want);
    }
  }
}

// Which events report the rectangle: moves and sizes while follow or smooth is on, hit tests
// (the pointer over the frame) while follow is off; nothing while the frame is hidden.
TEST_F(CaptureDlgTest, ReportsAsTheFlagsSayAndNeverWhileHidden) {
  struct Case {
    bool follow, smooth;
    bool move, size, hover;
  };
  const Case cases[] = {
      {false, false, false, false, true},
      {false, true, true, true, true},
      {true, false, true, true, false},
      {true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "follow " << c.follow << " smooth " << c.smooth);
    const HWND h = Make(c.follow, c.smooth);
    KillTimer(h, CCaptureDlg::kFollowTimer);  // the pointer stays where the test puts the frame
    for (bool shown : {true, false}) {
      SCOPED_TRACE(shown ? "shown" : "hidden");
      frame_->ShowWindow(shown, false);
      QWidget* w = frame_->GetWidget();
      receiver_.rects.clear();
      SetWindowPos(h, 0, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      QTest::qWait(1);
      EXPECT_EQ(!receiver_.rects.empty(), shown && c.move) << "move";
      receiver_.rects.clear();
      SetWindowPos(h, 0, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
      QTest::qWait(1);
      EXPECT_EQ(!receiver_.rects.empty(), shown && c.size) << "size";
      receiver_.rects.clear();
      QMouseEvent over(QEvent::MouseMove, QPointF(100, 100), w->mapToGlobal(QPointF(100, 100)),
                       Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(w, &over);
      EXPECT_EQ(!receiver_.rects.empty(), shown && c.hover) << "hover";
      SetWindowPos(h, 0, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
  }
}

// Sized as the main window sizes it for a w x h capture, the frame shows w and h and reports the
// capture control: the captured area and its 3-pixel ring, below the caption.
TEST_F(CaptureDlgTest, LabelsShowTheCapturedSizeAndTheReportHoldsItsRing) {
  const HWND h = Make(false, true);
  ASSERT_TRUE(SetWindowPos(h, 0, 120, 80, 320 + 6, 240 + 37, SWP_NOZORDER | SWP_SHOWWINDOW));
  frame_->ReportCaptureRect();
  EXPECT_EQ(Label("widthLabel"), L"320");
  EXPECT_EQ(Label("heightLabel"), L"240");
  ASSERT_FALSE(receiver_.rects.empty());
  EXPECT_EQ(R(receiver_.rects.back()), (Rect{120, 111, 446, 357}));
  EXPECT_EQ(R(frame_->GetLastRect()), (Rect{120, 111, 446, 357}));
  // The shape: caption and ring are the window's, the inside is not.
  const QRegion shape = frame_->GetWidget()->mask();
  for (QPoint p :
       {QPoint(10, 10), QPoint(1, 100), QPoint(324, 100), QPoint(100, 33), QPoint(100, 275)}) {
    EXPECT_TRUE(shape.contains(p)) << p.x() << "," << p.y();
  }
  for (QPoint p : {QPoint(3, 34), QPoint(322, 273), QPoint(160, 150)}) {
    EXPECT_FALSE(shape.contains(p)) << p.x() << "," << p.y();
  }
}

// In the ratio mode a border drag keeps the output's shape; a press in the caption still moves
// the frame; an output size without height leaves the frame as it is.
TEST_F(CaptureDlgTest, TheRatioDragKeepsTheOutputShape) {
  NoHost host;
  CScreenCaptureProxy::Services services;
  services.post = [](int, std::string) { return true; };
  auto proxy = std::make_shared<CScreenCaptureProxy>(&host, services);
  proxy->m_iOutWidth = 1280;
  proxy->m_iOutHeight = 720;
  const HWND h = Make(false, true);
  KillTimer(h, CCaptureDlg::kFollowTimer);
  frame_->SetProxy(proxy);
  frame_->SetMode(CAPTURE_MODE_RATIO);
  ASSERT_TRUE(SetWindowPos(h, 0, 10, 10, 400, 300, SWP_NOZORDER | SWP_SHOWWINDOW));
  QWidget* w = frame_->GetWidget();
  auto drag = [w](QPoint from, QPoint to) {
    QTest::mousePress(w, Qt::LeftButton, {}, from);
    QTest::mouseMove(w, to);
    QTest::mouseRelease(w, Qt::LeftButton, {}, to);
  };
  drag({399, 150}, {480, 150});  // the right border of a landscape frame
  RECT r{};
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(R(r), (Rect{10, 10, 490, 280}));
  drag({200, 10}, {230, 30});  // the caption moves it
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(R(r), (Rect{40, 30, 520, 300}));
  proxy->m_iOutHeight = 0;
  drag({479, 150}, {300, 150});
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(R(r), (Rect{40, 30, 520, 300}));
  // Keys do nothing in the frame, and its window's end ends the message loop.
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_TRUE(IsWindow(h));
  ASSERT_TRUE(DestroyWindow(h));
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 0);
}

// ---- On a private X server: run in a child of this test binary whose Qt speaks xcb to it.

bool OnX() { return std::getenv("CASTORA_FRAME_ON_X") != nullptr; }

TEST(CaptureDlgOnX, TheHoleShowsTheDesktopAndTheFrameFollowsThePointer) {
  if (OnX()) GTEST_SKIP() << "the child itself";
  testsupport::XvfbServer x;
  ASSERT_TRUE(x.Start(1024, 768));
  int code = -1;
  const std::string out = x.RunQtTestsInChild("CaptureDlgOnXTest", "CASTORA_FRAME_ON_X", &code,
                                              std::chrono::seconds(120));
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
}

class CaptureDlgOnXTest : public CaptureDlgTest {
 protected:
  void SetUp() override {
    CaptureDlgTest::SetUp();
    ASSERT_TRUE(OnX());
    ASSERT_EQ(QGuiApplication::platformName(), QString("xcb"));
    scene_ = std::make_unique<testsupport::X11Scene>(std::getenv("DISPLAY"));
    ASSERT_TRUE(scene_->ok());
    std::string error;
    screen_ = platform::OpenX11Screen(nullptr, &error);
    ASSERT_NE(screen_, nullptr) << error;
  }
  std::vector<uint8_t> Grab(const RECT& r) {
    std::vector<uint8_t> px(size_t(r.right - r.left) * (r.bottom - r.top) * 4);
    EXPECT_TRUE(screen_->GrabBGRX(r, px.data(), size_t(r.right - r.left) * 4));
    return px;
  }
  uint32_t Pixel(int x, int y) {
    const std::vector<uint8_t> p = Grab(RECT{x, y, x + 1, y + 1});
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  }
  // Where the X server has the frame's window.
  bool ServerRect(HWND h, RECT& r) {
    return screen_->WindowRect(frame_->GetWidget()->winId(), r) && h != 0;
  }

  std::unique_ptr<testsupport::X11Scene> scene_;
  std::unique_ptr<platform::Screen> screen_;
};

TEST_F(CaptureDlgOnXTest, DISABLED_AGrabThroughTheHoleEqualsTheDesktop) {
  scene_->PaintDesktop(testsupport::DistinctPattern);
  const RECT inside{203, 234, 403, 384};  // a 200 x 150 capture at (200, 200)
  const std::vector<uint8_t> before = Grab(inside);
  const HWND h = Make(false, false);
  ASSERT_TRUE(SetWindowPos(h, 0, 200, 200, 200 + 6, 150 + 37, SWP_NOZORDER | SWP_SHOWWINDOW));
  frame_->ReportCaptureRect();  // as the main window does after sizing it
  // The frame is up once its caption colour shows on the server.
  ASSERT_TRUE(PumpUntil([&] { return Pixel(300, 202) == 0x2D8CF0; }))
      << std::hex << Pixel(300, 202);
  EXPECT_EQ(Pixel(201, 300), 0x2D8CF0u);  // the ring
  EXPECT_EQ(Pixel(404, 300), 0x2D8CF0u);
  EXPECT_EQ(Grab(inside), before);
  // What the presenter sees: the desktop through the frame.
  const std::string folder = std::string(CASTORA_ARTIFACTS_DIR) + "/screenshots";
  std::filesystem::create_directories(folder);
  const std::vector<uint8_t> seen = Grab(RECT{150, 150, 460, 440});
  QImage(seen.data(), 310, 290, 310 * 4, QImage::Format_RGB32)
      .save(QString::fromStdString(folder + "/capture_frame_on_x.png"));
}

TEST_F(CaptureDlgOnXTest, DISABLED_FollowingCentresTheFrameAndEndsCleanlyWithIt) {
  const HWND h = Make(true, true);
  ASSERT_TRUE(SetWindowPos(h, 0, 0, 0, 206, 237, SWP_NOZORDER | SWP_SHOWWINDOW));
  RECT r{};
  scene_->WarpPointer(500, 400);
  EXPECT_TRUE(PumpUntil([&] { return ServerRect(h, r) && r.left == 397 && r.top == 282; }))
      << R(r)[0] << "," << R(r)[1];
  EXPECT_TRUE(PumpUntil([&] {
    return !receiver_.rects.empty() && R(receiver_.rects.back()) == Rect{397, 313, 603, 519};
  }));
  scene_->WarpPointer(300, 2);
  EXPECT_TRUE(PumpUntil([&] { return ServerRect(h, r) && r.left == 197 && r.top == -31; }))
      << R(r)[0] << "," << R(r)[1];
  // Hidden, it stays where it is, and says nothing.
  frame_->ShowWindow(false);
  receiver_.rects.clear();
  scene_->WarpPointer(700, 600);
  QTest::qWait(100);
  RECT still{};
  ASSERT_TRUE(GetWindowRect(h, &still));
  EXPECT_EQ((Rect{still.left, still.top}), (Rect{197, -31}));
  EXPECT_TRUE(receiver_.rects.empty());
  // Its window's end, while following, ends the loop with 0; the object goes right after it.
  frame_->ShowWindow(true);
  QTimer::singleShot(50, [h] { DestroyWindow(h); });
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 0);
  frame_.reset();
  QTest::qWait(50);  // timer ticks that were due find nothing
}

}  // namespace
