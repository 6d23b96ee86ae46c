// The X11 desktop layer against a private Xvfb: exact pixels through MIT-SHM and through the
// GetImage fallback, refused areas, window geometry, the cursor sprite, inverting and repainting.
#include <gtest/gtest.h>

#include <climits>
#include <tuple>

#include "platform/screen/Screen.h"
#include "tests/support/X11Scene.h"
#include "tests/support/XvfbServer.h"

namespace {

// Size of the private Xvfb screen; the tests check VirtualScreen against it and build their
// off-desktop areas from these edges.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The expected colour of every desktop pixel as 0xRRGGBB; Open paints the desktop with this same
// function, so any grab can be checked pixel by pixel.
uint32_t Pattern(int x, int y) { return testsupport::DistinctPattern(x, y); }

// Reads the pixel at x,y from a BGRX buffer whose rows start stride bytes apart, dropping the
// fourth byte: bytes 0x30,0x20,0x10,any give 0x102030.
uint32_t At(const std::vector<uint8_t>& bgrx, size_t stride, int x, int y) {
  const uint8_t* p = &bgrx[y * stride + x * 4];
  return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

class X11ScreenTest : public ::testing::Test {
 protected:
  // The order matters: Xvfb must run before the scene connects, and the desktop is painted before
  // the screen under test opens. Passing -extension MIT-SHM to Xvfb turns that extension off. A
  // failed ASSERT here ends SetUp with a fatal failure, so gtest skips the test body.
  void Open(bool withShm) {
    std::vector<std::string> extra;
    if (!withShm) extra = {"-extension", "MIT-SHM"};
    ASSERT_TRUE(xvfb_.Start(kWidth, kHeight, extra));
    scene_ = std::make_unique<testsupport::X11Scene>(xvfb_.display());
    ASSERT_TRUE(scene_->ok());
    scene_->PaintDesktop(Pattern);
    std::string error;
    screen_ = platform::OpenX11Screen(xvfb_.display().c_str(), &error);
    ASSERT_TRUE(screen_) << error;
  }
  void SetUp() override { Open(true); }

  // Grabs a single pixel with a four-byte stride; a failed grab is only recorded, and the
  // zero-filled buffer then yields 0.
  uint32_t DesktopPixel(int x, int y) {
    std::vector<uint8_t> px(4);
    EXPECT_TRUE(screen_->GrabBGRX(RECT{x, y, x + 1, y + 1}, px.data(), 4));
    return At(px, 4, 0, 0);
  }

  testsupport::XvfbServer xvfb_;
  std::unique_ptr<testsupport::X11Scene> scene_;
  std::unique_ptr<platform::Screen> screen_;
};

// The parameter chooses whether Xvfb offers MIT-SHM (true) or not (false), so each grab test runs
// through both grab paths.
class X11ScreenGrabTest : public X11ScreenTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Open(GetParam()); }
};

TEST_P(X11ScreenGrabTest, GrabsExactPixelsTopRowFirst) {
  EXPECT_EQ(screen_->VirtualScreen().right, kWidth);
  EXPECT_EQ(screen_->VirtualScreen().bottom, kHeight);
  // An inner area, the whole desktop, and the single bottom-right pixel.
  const RECT kAreas[] = {
      {17, 33, 118, 90}, {0, 0, kWidth, kHeight}, {kWidth - 1, kHeight - 1, kWidth, kHeight}};
  for (const RECT& a : kAreas) {
    SCOPED_TRACE(testing::Message() << a.left << "," << a.top << " " << a.right << "," << a.bottom);
    const int w = a.right - a.left, h = a.bottom - a.top;
    // A 101-pixel-wide area gets 101 * 4 + 12 = 416 bytes per row, so a grab that writes rows back
    // to back lands in the wrong place.
    const size_t stride = size_t(w) * 4 + 12;  // rows further apart than one row of pixels
    std::vector<uint8_t> out(stride * h, 0xee);
    ASSERT_TRUE(screen_->GrabBGRX(a, out.data(), stride));
    int wrong = 0;
    // At most five wrong pixels are reported, so a broken grab does not flood the log.
    for (int y = 0; y < h && wrong < 5; ++y) {
      for (int x = 0; x < w && wrong < 5; ++x) {
        if (At(out, stride, x, y) != Pattern(a.left + x, a.top + y)) {
          ADD_FAILURE() << "pixel " << x << "," << y;
          ++wrong;
        }
      }
      // The bytes between rows are not the grab's to write.
      EXPECT_EQ(out[y * stride + w * 4], 0xee);
    }
  }
}

// A shared grab hands back rows packed with no gap, w * 4 bytes apart. It returns null when the
// server has no MIT-SHM, and also for refused areas.
TEST_P(X11ScreenGrabTest, SharedGrabIsTheSamePictureWhereMemoryIsShared) {
  const RECT kAreas[] = {{17, 33, 118, 90}, {0, 0, kWidth, kHeight}, {3, 4, 4, 5}};
  for (const RECT& a : kAreas) {
    SCOPED_TRACE(testing::Message() << a.left << "," << a.top << " " << a.right << "," << a.bottom);
    for (bool opaque : {true, false}) {
      uint8_t* shared = screen_->GrabSharedBGRX(a, opaque);
      if (!GetParam()) {
        EXPECT_EQ(shared, nullptr);  // no MIT-SHM: the copying grab is the only one
        continue;
      }
      ASSERT_NE(shared, nullptr);
      const int w = a.right - a.left, h = a.bottom - a.top;
      int wrong = 0;
      for (int y = 0; y < h && wrong < 5; ++y) {
        for (int x = 0; x < w && wrong < 5; ++x) {
          // Row y starts y * w pixels into the shared picture, because it has no padding.
          const uint8_t* p = shared + (size_t(y) * w + x) * 4;
          const uint32_t rgb = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
          // The server leaves its own value in the fourth byte; an opaque picture's is 255.
          if (rgb != Pattern(a.left + x, a.top + y) || (opaque && p[3] != 255)) {
            ADD_FAILURE() << "pixel " << x << "," << y << (opaque ? " opaque" : "");
            ++wrong;
          }
        }
      }
    }
  }
  // A negative left edge and a zero-width area are both refused.
  EXPECT_EQ(screen_->GrabSharedBGRX(RECT{-1, 0, 10, 10}, true), nullptr);
  EXPECT_EQ(screen_->GrabSharedBGRX(RECT{10, 10, 10, 20}, true), nullptr);
  // The copying grab still works after the refused shared grabs.
  EXPECT_EQ(DesktopPixel(5, 6), Pattern(5, 6));
}

// Bool runs false then true; the lambda names the two instances after the grab path they exercise.
INSTANTIATE_TEST_SUITE_P(SharedMemoryAndFallback, X11ScreenGrabTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MitShm" : "GetImage"; });

TEST_F(X11ScreenTest, RefusesAreasOffTheDesktopAndKeepsWorking) {
  // In order: a negative left edge, one column past the right edge, zero width, a reversed area,
  // an area starting below the last row, and the full int range, whose width does not fit in an
  // int.
  const RECT kBad[] = {
      {-1, 0, 10, 10},  {0, 0, kWidth + 1, 10},        {10, 10, 10, 20},
      {20, 20, 10, 10}, {0, kHeight, 10, kHeight + 5}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}};
  // Twice the size of a whole-desktop grab at a stride of kWidth * 4.
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4 * 2);
  for (const RECT& a : kBad) EXPECT_FALSE(screen_->GrabBGRX(a, out.data(), kWidth * 4));
  // Ten pixels need 40 bytes per row, so a stride of 39 is refused.
  EXPECT_FALSE(screen_->GrabBGRX(RECT{0, 0, 10, 10}, out.data(), 39));  // stride below a row
  EXPECT_EQ(DesktopPixel(5, 6), Pattern(5, 6));
}

TEST_F(X11ScreenTest, WindowGeometryAndTheWindowUnderAPoint) {
  const uint32_t w = scene_->CreateWindow(RECT{100, 50, 300, 200}, 0x112233);
  const uint32_t child = scene_->CreateChild(w, RECT{10, 10, 50, 50}, 0x445566);
  RECT r;
  ASSERT_TRUE(screen_->WindowRect(w, r));
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  EXPECT_EQ(r.right, 300);
  EXPECT_EQ(r.bottom, 200);
  // A window inside another reports the top-level window's rectangle.
  ASSERT_TRUE(screen_->WindowRect(child, r));
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.right, 300);
  // The point lies inside w, and WindowAt answers with the top-level window. Bare desktop and
  // points off the screen give 0.
  EXPECT_EQ(screen_->WindowAt(POINT{115, 65}), w);
  EXPECT_EQ(screen_->WindowAt(POINT{5, 5}), 0u);
  EXPECT_EQ(screen_->WindowAt(POINT{-5, 5}), 0u);

  // The move keeps the 200x150 size, so bottom = 30 + 150 = 180.
  scene_->Move(w, 20, 30);
  ASSERT_TRUE(screen_->WindowRect(w, r));
  EXPECT_EQ(r.left, 20);
  EXPECT_EQ(r.bottom, 180);
  // Once unmapped, neither the window nor its child reports a rectangle. The same holds for a
  // destroyed window and for handle 0.
  scene_->Unmap(w);
  EXPECT_FALSE(screen_->WindowRect(w, r));
  EXPECT_FALSE(screen_->WindowRect(child, r));
  scene_->Destroy(w);
  EXPECT_FALSE(screen_->WindowRect(w, r));
  EXPECT_FALSE(screen_->WindowRect(0, r));
}

TEST_F(X11ScreenTest, TopWindowsTopFirstWithTitlesAndViewableState) {
  // Created in this order, so with no client list the untitled window comes first and b last; c is
  // unmapped, and untitled gets no title at all.
  const uint32_t b = scene_->CreateWindow(RECT{0, 0, 50, 50}, 0x0000ff);
  const uint32_t a1 = scene_->CreateWindow(RECT{60, 0, 110, 50}, 0x00ff00);
  const uint32_t a2 = scene_->CreateWindow(RECT{120, 0, 170, 50}, 0xff0000);
  const uint32_t c = scene_->CreateWindow(RECT{180, 0, 230, 50}, 0xffffff);
  const uint32_t untitled = scene_->CreateWindow(RECT{240, 0, 290, 50}, 0x808080);
  scene_->Unmap(c);
  scene_->SetTitle(b, "b", false);
  scene_->SetTitle(a1, "caf\xe9", false);          // WM_NAME is Latin-1
  scene_->SetTitle(a2, "演示 caf\xc3\xa9", true);  // _NET_WM_NAME is UTF-8
  scene_->SetTitle(a2, "old name", false);         // and wins over WM_NAME
  scene_->SetTitle(c, "c", true);

  using Row = std::tuple<WindowHandle, std::string, bool>;
  // Turns TopWindows into tuples, so one EXPECT_EQ checks the order, titles and viewable flags
  // together.
  auto rows = [&] {
    std::vector<Row> out;
    for (const platform::TopWindow& w : screen_->TopWindows()) {
      out.emplace_back(w.window, w.title, w.viewable);
    }
    return out;
  };
  // No window manager: the root's children, the last made (the top one) first.
  EXPECT_EQ(rows(), (std::vector<Row>{{untitled, "", true},
                                      {c, "c", false},
                                      {a2, "演示 café", true},
                                      {a1, "café", true},
                                      {b, "b", true}}));
  // With a window manager's client list, only its clients count, the newest first.
  scene_->SetClientList({b, a2});
  // The client list {b, a2} comes back in reverse order.
  EXPECT_EQ(rows(), (std::vector<Row>{{a2, "演示 café", true}, {b, "b", true}}));
  // An empty client list falls back to the root's children, and the destroyed a1 leaves four of
  // the five windows.
  scene_->SetClientList({});
  scene_->Destroy(a1);
  EXPECT_EQ(rows().size(), 4u);
}

TEST_F(X11ScreenTest, CursorSpriteAndPointer) {
  // '#' takes the first colour and '+' the second; '.' is transparent. The hotspot is at 1,2.
  const char* const rows[8] = {"##......", "#+#.....", "#++#....", "#+++#...",
                               "#++++#..", "#+++++#.", "########", "........"};
  scene_->SetCursor(rows, 1, 2, 0xff0000, 0x00ff00);
  scene_->WarpPointer(200, 150);
  POINT at;
  ASSERT_TRUE(screen_->Pointer(at));
  EXPECT_EQ(at.x, 200);
  EXPECT_EQ(at.y, 150);
  platform::CursorImage c;
  ASSERT_TRUE(screen_->Cursor(c));
  // The cursor reports the pointer position itself, not that position shifted by the hotspot.
  EXPECT_EQ(c.x, 200);
  EXPECT_EQ(c.y, 150);
  EXPECT_EQ(c.xhot, 1);
  EXPECT_EQ(c.yhot, 2);
  ASSERT_EQ(c.width, 8);
  ASSERT_EQ(c.height, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      // '#' is opaque 0xff0000, '+' is opaque 0x00ff00, and '.' is all zero, including alpha.
      const uint32_t want = rows[y][x] == '#' ? 0xffff0000u : rows[y][x] == '+' ? 0xff00ff00u : 0u;
      EXPECT_EQ(c.argb[y * 8 + x], want) << x << "," << y;
    }
  }
}

TEST_F(X11ScreenTest, InvertTwiceRestoresAndInvalidateRepaints) {
  // Covers columns 40..43 and rows 40..59; the right edge is exclusive, so column 44 stays
  // untouched.
  const RECT strip{40, 40, 44, 60};
  ASSERT_TRUE(screen_->InvertRect(strip));
  EXPECT_EQ(DesktopPixel(41, 50), Pattern(41, 50) ^ 0xffffffu);
  EXPECT_EQ(DesktopPixel(44, 50), Pattern(44, 50));
  ASSERT_TRUE(screen_->InvertRect(strip));
  EXPECT_EQ(DesktopPixel(41, 50), Pattern(41, 50));

  // Inverting reaches over windows; repainting the window brings its background back.
  const uint32_t w = scene_->CreateWindow(RECT{300, 300, 400, 400}, 0x203040);
  // The strip lies over the window's left four columns, so the window's background shows XORed
  // with 0xffffff.
  ASSERT_TRUE(screen_->InvertRect(RECT{300, 300, 304, 400}));
  EXPECT_EQ(DesktopPixel(301, 350), 0x203040u ^ 0xffffffu);
  screen_->Invalidate(w);
  EXPECT_EQ(DesktopPixel(301, 350), 0x203040u);
  // After this call, an area starting at the right edge still cannot be inverted.
  screen_->Invalidate(0xdead);  // a window that does not exist: nothing happens
  EXPECT_FALSE(screen_->InvertRect(RECT{kWidth, 0, kWidth + 10, 10}));
}

TEST(X11ScreenOpen, NoDisplayIsAnErrorNotACrash) {
  std::string error;
  EXPECT_EQ(platform::OpenX11Screen("no-such-display", &error), nullptr);
  EXPECT_NE(error.find("no-such-display"), std::string::npos);
}

}  // namespace
