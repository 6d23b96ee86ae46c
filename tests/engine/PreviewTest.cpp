// The preview window on a private X display, read back from the screen: black before pictures,
// pushed pictures upright and stretched over a host window the test makes, following the host,
// full screen by double click, Escape, the idle pointer hidden, the graph mode and its refusals,
// and release while pictures are on their way.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/PlayFilter.h"
#include "engine/VideoRenderRGB.h"
#include "engine/VideoShowMain.h"
#include "platform/mediagraph/ClassFactory.h"
#include "platform/mediagraph/ColorConverter.h"
#include "platform/screen/Screen.h"
#include "tests/support/TestSupport.h"
#include "tests/support/X11Scene.h"
#include "tests/support/XvfbServer.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kGrey = 0x808080, kGreen = 0x00ff00;
constexpr uint32_t kBlack = 0x000000;
constexpr int kScreenW = 640, kScreenH = 480;
constexpr RECT kHost{50, 60, 370, 300};  // 320 x 240
// Waits on the server and the event thread; generous for a loaded machine.
constexpr auto kShows = 15s;

// A time that moves only when the test says.
class ManualClock : public IClock {
 public:
  uint64_t NowMs() override { return now_.load(); }
  void SleepUntilMs(uint64_t) override {}
  void Advance(uint64_t ms) { now_ += ms; }

 private:
  std::atomic<uint64_t> now_{1000};
};

struct PreviewReleaser {
  void operator()(IVideoShowVMR* p) const {
    if (p) p->Release();
  }
};
using PreviewPtr = std::unique_ptr<IVideoShowVMR, PreviewReleaser>;

// Top-down B, G, R rows: the top half one colour, the bottom half another.
std::vector<uint8_t> TwoBands(int w, int h, uint32_t top, uint32_t bottom) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const uint32_t rgb = y < h / 2 ? top : bottom;
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 3];
      px[0] = rgb & 0xff;
      px[1] = (rgb >> 8) & 0xff;
      px[2] = (rgb >> 16) & 0xff;
    }
  }
  return p;
}

BITMAPINFOHEADER Header(int w, int h) { return InitBitmapHeader(w, h, 24); }

// A private display made this process's DISPLAY (the preview opens $DISPLAY), a uniform green
// desktop, a grey host window, and the screen read back through the desktop layer.
class Stage {
 public:
  bool Start() {
    if (!x_.Start(kScreenW, kScreenH)) return false;
    setenv("DISPLAY", x_.display().c_str(), 1);
    scene_ = std::make_unique<testsupport::X11Scene>(x_.display());
    if (!scene_->ok()) return false;
    scene_->PaintDesktop([](int, int) { return kGreen; });
    host_ = scene_->CreateWindow(kHost, kGrey);
    screen_ = platform::OpenX11Screen(x_.display().c_str(), nullptr);
    conn_ = xcb_connect(x_.display().c_str(), nullptr);
    return screen_ != nullptr && !xcb_connection_has_error(conn_);
  }
  ~Stage() {
    if (conn_) xcb_disconnect(conn_);
  }

  testsupport::XvfbServer& x() { return x_; }
  testsupport::X11Scene& scene() { return *scene_; }
  uint32_t host() const { return host_; }

  // Whether every (x, y, rgb) holds on the screen now, within a tolerance for the filters.
  bool Shows(const std::vector<std::tuple<int, int, uint32_t>>& points) {
    std::vector<uint8_t> px(4);
    for (const auto& [x, y, rgb] : points) {
      if (!screen_->GrabBGRX(RECT{x, y, x + 1, y + 1}, px.data(), 4)) return false;
      const int want[3] = {static_cast<int>(rgb & 0xff), static_cast<int>((rgb >> 8) & 0xff),
                           static_cast<int>((rgb >> 16) & 0xff)};
      for (int c = 0; c < 3; ++c) {
        if (std::abs(px[c] - want[c]) > 24) return false;
      }
    }
    return true;
  }
  bool WaitShows(const std::vector<std::tuple<int, int, uint32_t>>& points) {
    return testsupport::WaitUntil([&] { return Shows(points); }, kShows);
  }
  // Whether the cursor on screen now is blank (the pointer hidden).
  bool CursorBlank() {
    platform::CursorImage c;
    if (!screen_->Cursor(c)) return false;
    for (uint32_t argb : c.argb) {
      if (argb >> 24) return false;
    }
    return true;
  }

  // The preview's video window: the host's only child.
  uint32_t VideoWindow() {
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(conn_, xcb_query_tree(conn_, host_), nullptr), &std::free);
    if (!tree || xcb_query_tree_children_length(tree.get()) != 1) return 0;
    return xcb_query_tree_children(tree.get())[0];
  }
  // A left-button press on a window at the server time given (as a mouse would send it).
  void Press(uint32_t window, uint32_t time) {
    xcb_button_press_event_t ev{};
    ev.response_type = XCB_BUTTON_PRESS;
    ev.detail = 1;
    ev.time = time;
    ev.root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    ev.event = window;
    ev.root_x = kHost.left + 100;
    ev.root_y = kHost.top + 100;
    ev.event_x = 100;
    ev.event_y = 100;
    ev.same_screen = 1;
    xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_BUTTON_PRESS, reinterpret_cast<char*>(&ev));
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

 private:
  testsupport::XvfbServer x_;
  std::unique_ptr<testsupport::X11Scene> scene_;
  std::unique_ptr<platform::Screen> screen_;
  xcb_connection_t* conn_ = nullptr;
  uint32_t host_ = 0;
};

// Points of the host area (its own coordinates) that tell the two bands apart and show the picture
// reaches every corner: top corners and middle `top`, bottom ones `bottom`.
std::vector<std::tuple<int, int, uint32_t>> BandsIn(const RECT& r, uint32_t top, uint32_t bottom) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  return {{r.left + 2, r.top + 2, top},         {r.right - 3, r.top + 2, top},
          {r.left + w / 2, r.top + h / 4, top}, {r.left + 2, r.bottom - 3, bottom},
          {r.right - 3, r.bottom - 3, bottom},  {r.left + w / 2, r.top + 3 * h / 4, bottom}};
}

TEST(Preview, PaintsPushedPicturesUprightOverTheHostAndFollowsIt) {
  testsupport::EngineLogDir();
  Stage stage;
  ASSERT_TRUE(stage.Start());
  PreviewPtr preview(CVideoShowMain::Create());
  preview->SetMode(0);
  const BITMAPINFOHEADER header = Header(64, 48);
  std::wstring error;
  ASSERT_TRUE(preview->Start(&header, stage.host(), &error));
  EXPECT_EQ(error, L"");

  // Black before any picture, over the whole host.
  EXPECT_TRUE(stage.WaitShows(BandsIn(kHost, kBlack, kBlack)));

  // The manager's pictures (and PushFrame's) are painted upright, stretched over the host.
  const std::vector<uint8_t> redOverBlue = TwoBands(64, 48, kRed, kBlue);
  EXPECT_TRUE(
      preview->PushFrameGdi(redOverBlue.data(), static_cast<int>(redOverBlue.size()), nullptr));
  EXPECT_TRUE(stage.WaitShows(BandsIn(kHost, kRed, kBlue)));
  const std::vector<uint8_t> blueOverRed = TwoBands(64, 48, kBlue, kRed);
  EXPECT_TRUE(preview->PushFrame(blueOverRed.data(), static_cast<int>(blueOverRed.size()), &error));
  EXPECT_TRUE(stage.WaitShows(BandsIn(kHost, kBlue, kRed)));

  // A picture shorter than its header says is not read past its end: black instead.
  EXPECT_TRUE(preview->PushFrameGdi(redOverBlue.data(), 64 * 47 * 3, nullptr));
  EXPECT_TRUE(stage.WaitShows(BandsIn(kHost, kBlack, kBlack)));
  EXPECT_TRUE(
      preview->PushFrameGdi(redOverBlue.data(), static_cast<int>(redOverBlue.size()), nullptr));

  // The host grows and shrinks: the preview follows it.
  stage.scene().Resize(stage.host(), 480, 200);
  EXPECT_TRUE(stage.WaitShows(
      BandsIn(RECT{kHost.left, kHost.top, kHost.left + 480, kHost.top + 200}, kRed, kBlue)));
  stage.scene().Resize(stage.host(), 200, 300);
  EXPECT_TRUE(stage.WaitShows(
      BandsIn(RECT{kHost.left, kHost.top, kHost.left + 200, kHost.top + 300}, kRed, kBlue)));

  // A second Start changes nothing; Stop gives the host back.
  EXPECT_TRUE(preview->Start(&header, 0, &error));
  EXPECT_TRUE(stage.Shows(
      BandsIn(RECT{kHost.left, kHost.top, kHost.left + 200, kHost.top + 300}, kRed, kBlue)));
  preview->Stop();
  EXPECT_TRUE(stage.WaitShows({{kHost.left + 100, kHost.top + 100, kGrey}}));
}

TEST(Preview, DoubleClickGoesFullScreenEscapeComesBackAndAnIdlePointerHides) {
  testsupport::EngineLogDir();
  Stage stage;
  ASSERT_TRUE(stage.Start());
  ManualClock clock;
  PreviewPtr preview(CVideoShowMain::Create(&clock));
  preview->SetMode(0);
  const BITMAPINFOHEADER header = Header(64, 48);
  std::wstring error;
  ASSERT_TRUE(preview->Start(&header, stage.host(), &error));
  const std::vector<uint8_t> picture = TwoBands(64, 48, kRed, kBlue);
  preview->PushFrameGdi(picture.data(), static_cast<int>(picture.size()), nullptr);
  ASSERT_TRUE(stage.WaitShows(BandsIn(kHost, kRed, kBlue)));
  const uint32_t video = stage.VideoWindow();
  ASSERT_NE(video, 0u);
  const RECT monitor{0, 0, kScreenW, kScreenH};

  // Two presses 600 ms apart are two clicks; 100 ms apart, a double click: full screen over the
  // whole monitor.
  stage.x().Run({"xdotool", "mousemove", "200", "180"});
  stage.Press(video, 10000);
  stage.Press(video, 10600);
  EXPECT_FALSE(
      testsupport::WaitUntil([&] { return stage.Shows(BandsIn(monitor, kRed, kBlue)); }, 500ms));
  stage.Press(video, 20000);
  stage.Press(video, 20100);
  ASSERT_TRUE(stage.WaitShows(BandsIn(monitor, kRed, kBlue)));

  // Two idle seconds hide the pointer; a movement brings it back.
  EXPECT_FALSE(stage.CursorBlank());
  clock.Advance(CVideoShowMain::kCursorIdleMs + 1);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return stage.CursorBlank(); }, kShows));
  stage.x().Run({"xdotool", "mousemove_relative", "--", "7", "5"});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !stage.CursorBlank(); }, kShows));

  // Escape, pressed on the keyboard, leaves full screen: the desktop again, the picture in the
  // host.
  stage.x().Run({"xdotool", "key", "Escape"});
  std::vector<std::tuple<int, int, uint32_t>> back = BandsIn(kHost, kRed, kBlue);
  back.insert(back.end(), {{5, 5, kGreen}, {kScreenW - 5, kScreenH - 5, kGreen}});
  EXPECT_TRUE(stage.WaitShows(back));
}

TEST(Preview, GraphModePaintsUprightAndRefusesPicturesAboveItsLimit) {
  testsupport::EngineLogDir();
  Stage stage;
  ASSERT_TRUE(stage.Start());
  PreviewPtr preview(CVideoShowMain::Create());  // graph mode unless told otherwise
  const BITMAPINFOHEADER header = Header(1280, 720);
  std::wstring error;
  ASSERT_TRUE(preview->Start(&header, stage.host(), &error))
      << std::string(error.begin(), error.end());
  EXPECT_TRUE(stage.WaitShows(BandsIn(kHost, kBlack, kBlack)));

  const std::vector<uint8_t> hd = TwoBands(1280, 720, kRed, kBlue);
  EXPECT_TRUE(preview->PushFrame(hd.data(), static_cast<int>(hd.size()), &error));
  EXPECT_EQ(error, L"");
  EXPECT_TRUE(stage.WaitShows(BandsIn(kHost, kRed, kBlue)));

  // 1920 x 1080 x 3 bytes is above both graphs' limit: each says so, and the picture stays.
  const std::vector<uint8_t> fullHd(1920 * 1080 * 3, 0);
  EXPECT_FALSE(preview->PushFrame(fullHd.data(), static_cast<int>(fullHd.size()), &error));
  EXPECT_EQ(error, L"视频数据长度太大视频数据长度太大");
  EXPECT_TRUE(stage.Shows(BandsIn(kHost, kRed, kBlue)));
}

TEST(Preview, AGraphThatCannotBeBuiltFailsStartWithItsText) {
  testsupport::EngineLogDir();
  Stage stage;
  ASSERT_TRUE(stage.Start());
  mediagraph::SetFilterFactoryHookForTests(
      [](const GUID& id, std::shared_ptr<mediagraph::BaseFilter>* out) -> HRESULT {
        if (id != mediagraph::CLSID_ColorSpaceConverter) return mediagraph::REGDB_E_CLASSNOTREG;
        out->reset(new mediagraph::ColorConverter());
        return S_OK;
      });
  PreviewPtr preview(CVideoShowMain::Create());
  const BITMAPINFOHEADER header = Header(64, 48);
  std::wstring error;
  EXPECT_FALSE(preview->Start(&header, stage.host(), &error));
  EXPECT_EQ(error, L"VMRFilterGraph Create VMR Filter Error");
  mediagraph::SetFilterFactoryHookForTests(nullptr);
}

// Released straight after the producer's last picture, while the event thread or the graphs'
// threads are still painting: nothing paints into a window that is gone (ASan, no X error ends
// the process).
TEST(Preview, ReleaseWhilePicturesAreOnTheirWayIsClean) {
  testsupport::EngineLogDir();
  Stage stage;
  ASSERT_TRUE(stage.Start());
  const BITMAPINFOHEADER header = Header(640, 360);
  const std::vector<uint8_t> picture = TwoBands(640, 360, kRed, kBlue);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    IVideoShowVMR* preview = CVideoShowMain::Create();
    preview->SetMode(mode);
    std::wstring error;
    ASSERT_TRUE(preview->Start(&header, stage.host(), &error));
    std::atomic<int> pushed{0};
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      while (!stop) {
        std::wstring ignored;
        preview->PushFrame(picture.data(), static_cast<int>(picture.size()), &ignored);
        ++pushed;
      }
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return pushed >= 50; }, kShows, 1ms));
    stop = true;
    producer.join();
    preview->Release();
  }
  // The display is still served: the host is there and shows itself again.
  EXPECT_TRUE(stage.WaitShows({{kHost.left + 100, kHost.top + 100, kGrey}}));
}

TEST(Preview, ThePictureSourceOffersOnlyBottomUpPicturesOfItsHeader) {
  CPlayFilter filter(CVideoShowMain::kGraphFrameLimit, Header(64, 48));
  CPlayFilterOutpuPin* pin = filter.OutputPin();
  mediagraph::MediaType own;
  ASSERT_EQ(pin->GetMediaType(0, &own), S_OK);
  EXPECT_EQ(own.subtype, mediagraph::SubType::RGB24);
  EXPECT_EQ(own.VideoHeader()->biHeight, 48);
  mediagraph::MediaType none;
  EXPECT_EQ(pin->GetMediaType(-1, &none), E_INVALIDARG);
  EXPECT_EQ(pin->GetMediaType(1, &none), mediagraph::VFW_S_NO_MORE_ITEMS);

  mediagraph::MediaType rgb32 = own;
  rgb32.subtype = mediagraph::SubType::RGB32;
  mediagraph::MediaType topDown = own;
  topDown.VideoHeader()->biHeight = -48;
  EXPECT_EQ(pin->CheckMediaType(own), S_OK);
  EXPECT_EQ(pin->CheckMediaType(rgb32), E_INVALIDARG);
  EXPECT_EQ(pin->CheckMediaType(topDown), E_INVALIDARG);

  std::vector<uint8_t> tooBig(CVideoShowMain::kGraphFrameLimit + 1);
  EXPECT_FALSE(pin->SetFrame(tooBig.data(), static_cast<int>(tooBig.size())));
  EXPECT_TRUE(pin->SetFrame(tooBig.data(), CVideoShowMain::kGraphFrameLimit));
}

}  // namespace
