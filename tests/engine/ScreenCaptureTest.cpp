// CScreenCapture: rectangle rules, depths, cursor, highlight, follow-cursor and window capture on
// an in-memory desktop; exact pictures, off-screen parts, window capture and the window picker
// on a private Xvfb.
#include "engine/ScreenCapture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/screen/SyntheticScreen.h"
#include "tests/support/X11Scene.h"
#include "tests/support/XvfbServer.h"

// RECT lives in the global namespace; its test helpers go there too, for lookup to find them.
bool operator==(const RECT& a, const RECT& b) {
  // Compares all four edges, so two rectangles of the same size at different places are unequal;
  // EXPECT_EQ and ASSERT_EQ on RECT values use it.
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// Prints a rectangle as (left,top)-(right,bottom), so failed comparisons and SCOPED_TRACE messages
// show its edges instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const RECT& r) {
  return os << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}

namespace {

// Deleter for CapturePtr: a capture is ended through its own Release rather than delete, and a
// null pointer is skipped.
struct Releaser {
  void operator()(IScreenCapture* c) const {
    if (c) c->Release();
  }
};
using CapturePtr = std::unique_ptr<IScreenCapture, Releaser>;

// The capture opens the in-memory desktop whenever it needs a screen, and the error text is
// ignored; tests change the desktop after this call (windows, pointer) and expect later grabs to
// see those changes.
CapturePtr OnDesktop(const platform::SyntheticDesktop& desktop) {
  return CapturePtr(new CScreenCapture([desktop](std::string*) { return desktop.Open(); }));
}

// Opens the named X display each time the capture asks for a screen, passing any error text back;
// kOpaque is the mode in which the 32-bit checks expect 255 in every fourth byte.
CapturePtr OnDisplay(const std::string& display,
                     CScreenCapture::FourthByte fourthByte = CScreenCapture::FourthByte::kOpaque) {
  return CapturePtr(new CScreenCapture(
      [display](std::string* error) { return platform::OpenX11Screen(display.c_str(), error); },
      fourthByte));
}

// Holds the four results of one Grab: header, pixel pointer, byte count and the rectangle actually
// grabbed.
struct Picture {
  const BITMAPINFOHEADER* header = nullptr;
  const BYTE* data = nullptr;
  int size = 0;
  RECT rect{};
  // 0x00RRGGBB of a 24- or 32-bit picture.
  uint32_t Rgb(int x, int y) const {
    // Bytes per pixel from the header, 3 at 24 bits and 4 at 32; 16-bit pictures are never read
    // through Rgb.
    const int bytes = header->biBitCount / 8;
    // Rows are packed at exactly biWidth pixels with no padding, and row 0 is the top row, as the
    // highlight test checks.
    const BYTE* p = data + (size_t(y) * header->biWidth + x) * bytes;
    // Pixels are stored B, G, R, so byte 2 becomes the high byte: bytes 40 80 c0 give 0xc08040.
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  }
};

// Grabs once; a refused grab adds a test failure but the test carries on with the empty Picture.
Picture GrabOrFail(IScreenCapture& c) {
  Picture p;
  EXPECT_TRUE(c.Grab(&p.header, &p.data, &p.size, &p.rect));
  return p;
}

// ---- Rules and pixels on an in-memory desktop ----

TEST(ScreenCapture, CaptureRectangleRules) {
  struct Case {
    const char* name;
    RECT in;
    bool kept;  // refused: the previous rectangle stays
    RECT want;
  };
  const RECT kBefore{10, 10, 110, 60};
  // Widths 2 and 0 both come out 4 wide, 1283 comes out 1280 and 8195 comes out 8192, while 8196
  // wide or 8193 tall is refused; heights are kept as given. The last two cases are refused
  // because the width or the grown right edge does not fit in an int.
  const Case kCases[] = {
      {"narrow width grows by 4", {0, 0, 2, 10}, true, {0, 0, 4, 10}},
      {"width rounded down to a multiple of 4", {0, 0, 1283, 720}, true, {0, 0, 1280, 720}},
      {"zero width becomes 4", {5, 5, 5, 9}, true, {5, 5, 9, 9}},
      {"negative coordinates", {-300, -20, -100, 40}, true, {-300, -20, -100, 40}},
      {"right left of left", {10, 10, 5, 20}, false, kBefore},
      {"bottom above top", {10, 10, 20, 5}, false, kBefore},
      {"largest side allowed", {0, 0, 8195, 8192}, true, {0, 0, 8192, 8192}},
      {"too wide", {0, 0, 8196, 100}, false, kBefore},
      {"too tall", {0, 0, 100, 8193}, false, kBefore},
      {"width beyond 32 bits", {INT_MIN, 0, INT_MAX, 10}, false, kBefore},
      {"growing past the largest coordinate", {INT_MAX - 2, 0, INT_MAX, 10}, false, kBefore},
  };
  // A 64 x 64 desktop: most rectangles lie partly or wholly off it, which decides below whether a
  // grab is tried.
  platform::SyntheticDesktop desktop(64, 64);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new capture per case, so the kept rectangle can only be kBefore.
    CapturePtr cap = OnDesktop(desktop);
    // A known rectangle first, so a refused one shows as kBefore surviving.
    cap->SetCaptureRect(&kBefore);
    cap->SetCaptureRect(&c.in);
    EXPECT_EQ(cap->GetCaptureRect(), c.want);
    // The header always describes the stored rectangle, so a grab never mismatches it.
    const BITMAPINFOHEADER* h = nullptr;
    RECT got{};
    // Only rectangles that overlap the desktop are grabbed; the negative-coordinates case lies
    // wholly left of it and is checked only through GetCaptureRect.
    const bool onDesktop = c.want.left < 64 && c.want.right > 0 && c.want.top < 64 &&
                           c.want.bottom > 0 && c.want.bottom > c.want.top;
    const BYTE* data = nullptr;
    int size = 0;
    // The pixel limit skips the 8192 x 8192 case, whose 24-bit picture would take about 200 MB.
    if (onDesktop &&
        int64_t(c.want.right - c.want.left) * (c.want.bottom - c.want.top) < 4'000'000) {
      ASSERT_TRUE(cap->Grab(&h, &data, &size, &got));
      EXPECT_EQ(h->biWidth, c.want.right - c.want.left);
      EXPECT_EQ(h->biHeight, c.want.bottom - c.want.top);
      // At the default 24 bits a picture is width * height * 3 bytes: kBefore's 100 x 50 gives
      // 15000.
      EXPECT_EQ(size, h->biWidth * h->biHeight * 3);
      EXPECT_EQ(got, c.want);
    }
  }
  CapturePtr cap = OnDesktop(desktop);
  // A null rectangle resets the stored one to all zeros.
  cap->SetCaptureRect(nullptr);
  EXPECT_EQ(cap->GetCaptureRect(), (RECT{0, 0, 0, 0}));
}

TEST(ScreenCapture, DefaultsAndRejectedSettings) {
  platform::SyntheticDesktop desktop(64, 64);
  CapturePtr cap = OnDesktop(desktop);
  // Form 2 is the circle in the highlight test's table.
  EXPECT_TRUE(cap->GetDrawCursor());
  EXPECT_FALSE(cap->GetFollowCursor());
  EXPECT_FALSE(cap->GetHighlight());
  EXPECT_FALSE(cap->IsWindowCapture());
  EXPECT_EQ(cap->GetBitDepth(), 24);
  EXPECT_EQ(cap->GetHighlightForm(), 2);
  EXPECT_EQ(cap->GetHighlightAlpha(), 128);
  BYTE r = 0, g = 0, b = 0;
  cap->GetHighlightColor(&r, &g, &b);
  EXPECT_EQ((std::array<int, 3>{r, g, b}), (std::array<int, 3>{255, 255, 0}));
  int dims[2] = {0, 0};
  cap->GetHighlightDimensions(dims);
  EXPECT_EQ(dims[0], 60);
  EXPECT_EQ(dims[1], 30);

  // A depth of 12 is not taken; 24 stays.
  cap->SetBitDepth(12);
  EXPECT_EQ(cap->GetBitDepth(), 24);
  // A side below 2 refuses the pair and the width stays 60; 2 x 2 is the smallest pair accepted.
  const int tooSmall[2] = {1, 40};
  cap->SetHighlightDimensions(tooSmall);
  cap->GetHighlightDimensions(dims);
  EXPECT_EQ(dims[0], 60);
  const int smallest[2] = {2, 2};
  cap->SetHighlightDimensions(smallest);
  cap->GetHighlightDimensions(dims);
  EXPECT_EQ(dims[0], 2);
  EXPECT_EQ(dims[1], 2);

  // Right after creation the header describes 320 x 240 but the rectangle is empty.
  const BITMAPINFOHEADER* h = reinterpret_cast<const BITMAPINFOHEADER*>(0x1);
  const BYTE* data = reinterpret_cast<const BYTE*>(0x2);
  int size = -7;
  // With the empty rectangle Grab returns false before writing any out-parameter, which the
  // sentinel values show.
  EXPECT_FALSE(cap->Grab(&h, &data, &size, nullptr));
  EXPECT_EQ(h, reinterpret_cast<const BITMAPINFOHEADER*>(0x1));
  EXPECT_EQ(data, reinterpret_cast<const BYTE*>(0x2));
  EXPECT_EQ(size, -7);
}

TEST(ScreenCapture, BitDepths) {
  platform::SyntheticDesktop desktop(64, 64);
  desktop.Fill(RECT{0, 0, 64, 64}, 0x00c08040);  // R c0, G 80, B 40
  struct Case {
    uint16_t bits;
    bool grabs;
    std::vector<BYTE> firstPixel;
  };
  // c0, 80 and 40 keep their top five bits, 24, 16 and 8, packed as 24 << 10 | 16 << 5 | 8 =
  // 0x6208 and stored low byte first; depths 8, 4 and 1 make Grab return false.
  const Case kCases[] = {
      {24, true, {0x40, 0x80, 0xc0}},
      {32, true, {0x40, 0x80, 0xc0, 0xff}},  // the fourth byte is always 255
      {16, true, {0x08, 0x62}},              // x RRRRR GGGGG BBBBB = 0x6208
      {8, false, {}},
      {4, false, {}},
      {1, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bits);
    CapturePtr cap = OnDesktop(desktop);
    // Cursor off, so every pixel shows only the fill colour.
    cap->SetDrawCursor(false);
    cap->SetBitDepth(c.bits);
    const RECT r{8, 8, 24, 12};
    cap->SetCaptureRect(&r);
    Picture p;
    ASSERT_EQ(cap->Grab(&p.header, &p.data, &p.size, &p.rect), c.grabs);
    if (!c.grabs) continue;
    EXPECT_EQ(p.header->biBitCount, c.bits);
    // 16 x 4 pixels at bits / 8 bytes each: 192, 256 or 128 bytes, with no row padding.
    ASSERT_EQ(p.size, 16 * 4 * c.bits / 8);
    const size_t bytes = c.firstPixel.size();
    // i % bytes repeats the expected pixel, so every byte of every pixel is compared.
    for (size_t i = 0; i < size_t(p.size); ++i) EXPECT_EQ(p.data[i], c.firstPixel[i % bytes]) << i;
  }
}

TEST(ScreenCapture, CursorIsBlendedAtItsHotSpot) {
  platform::SyntheticDesktop desktop(64, 64);
  desktop.Fill(RECT{0, 0, 64, 64}, 0x000064c8);  // G 100, B 200
  platform::CursorImage sprite;
  sprite.width = 3;
  sprite.height = 1;
  sprite.xhot = 1;
  sprite.yhot = 0;
  // Opaque red, half-transparent premultiplied red, fully transparent.
  sprite.argb = {0xffff0000u, 0x80400000u, 0x00000000u};
  desktop.SetCursor(sprite);
  desktop.SetPointer(POINT{20, 30});
  CapturePtr cap = OnDesktop(desktop);
  const RECT r{10, 20, 42, 40};
  cap->SetCaptureRect(&r);
  Picture p = GrabOrFail(*cap);
  // The sprite's left edge is at pointer - hot spot - rectangle origin = (9, 10).
  EXPECT_EQ(p.Rgb(8, 10), 0x0064c8u);
  // Opaque red replaces the desktop colour outright.
  EXPECT_EQ(p.Rgb(9, 10), 0xff0000u);
  // 0x40 + 0 * 127/255 red, 100 * 127/255 green, 200 * 127/255 blue.
  EXPECT_EQ(p.Rgb(10, 10), 0x403264u);
  // The fully transparent third sprite pixel leaves the desktop as it was.
  EXPECT_EQ(p.Rgb(11, 10), 0x0064c8u);

  // With drawing switched off the next grab shows the desktop at the same spot, so the cursor is
  // drawn per grab.
  cap->SetDrawCursor(false);
  p = GrabOrFail(*cap);
  EXPECT_EQ(p.Rgb(9, 10), 0x0064c8u);
}

TEST(ScreenCapture, FollowCursorCentresTheRectangle) {
  platform::SyntheticDesktop desktop(1000, 800);
  desktop.SetPointer(POINT{500, 300});
  CapturePtr cap = OnDesktop(desktop);
  cap->SetFollowCursor(true);
  const RECT r{0, 0, 100, 75};
  cap->SetCaptureRect(&r);
  Picture p = GrabOrFail(*cap);
  // Centred on the pointer: 500 - 100 / 2 = 450 and 300 - 75 / 2 = 300 - 37 = 263; the size stays
  // 100 x 75, and the stored rectangle moves too.
  EXPECT_EQ(p.rect, (RECT{450, 263, 550, 338}));
  EXPECT_EQ(cap->GetCaptureRect(), (RECT{450, 263, 550, 338}));
}

TEST(ScreenCapture, HighlightAroundTheCursor) {
  // On black, yellow at alpha 128 blends to (0 * 256 + 255 * 128) >> 8 = 127 in green and red.
  constexpr uint32_t kLit = 0x7f7f00;
  struct Case {
    const char* name;
    int form;
    uint16_t bits;
    bool centre, boxCorner, besideBox;
  };
  const Case kCases[] = {
      {"square", 0, 24, true, true, false},
      {"rectangle", 1, 24, true, true, false},
      {"circle", 2, 24, true, false, false},
      {"ellipse", 3, 24, true, false, false},
      {"circle at 32 bits", 2, 32, true, false, false},
      {"unknown form", 7, 24, false, false, false},
      {"16 bits are never lit", 0, 16, false, false, false},
  };
  platform::SyntheticDesktop desktop(200, 200);
  desktop.SetPointer(POINT{100, 100});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CapturePtr cap = OnDesktop(desktop);
    cap->SetDrawCursor(false);
    cap->SetBitDepth(c.bits);
    cap->SetHighlight(true);
    cap->SetHighlightForm(c.form);
    const int dims[2] = {20, 12};
    cap->SetHighlightDimensions(dims);
    const RECT r{40, 40, 160, 160};
    cap->SetCaptureRect(&r);
    Picture p = GrabOrFail(*cap);
    // 16-bit pictures get no highlight, and the unfilled desktop is black, so every byte must be
    // 0.
    if (c.bits == 16) {
      for (int i = 0; i < p.size; ++i) ASSERT_EQ(p.data[i], 0);
      continue;
    }
    const int px = 60, py = 60;  // the cursor in the picture
    // Square and circle use the width for both halves, 20 / 2 = 10; rectangle and ellipse use the
    // height, 12 / 2 = 6. The left and top edges are lit for the box forms, while the right and
    // bottom edges stay dark in every form.
    const int hb = (c.form == 0 || c.form == 2) ? 10 : 6;
    EXPECT_EQ(p.Rgb(px, py), c.centre ? kLit : 0u);
    EXPECT_EQ(p.Rgb(px - 10, py - hb), c.boxCorner ? kLit : 0u);
    EXPECT_EQ(p.Rgb(px + 10, py), c.besideBox ? kLit : 0u);
    EXPECT_EQ(p.Rgb(px, py + hb), 0u);
    // Blending at 32 bits leaves the fourth byte at 255; rows are 120 pixels of 4 bytes.
    if (c.bits == 32) {
      EXPECT_EQ(p.data[(py * 120 + px) * 4 + 3], 255);
    }
  }

  // The highlight follows the cursor's row counted from the top of the picture.
  desktop.SetPointer(POINT{100, 42});
  CapturePtr cap = OnDesktop(desktop);
  cap->SetDrawCursor(false);
  cap->SetHighlight(true);
  cap->SetHighlightForm(0);
  const RECT r{40, 40, 160, 160};
  cap->SetCaptureRect(&r);
  Picture p = GrabOrFail(*cap);
  // Pointer y 42 is picture row 2, so a square reaching 10 rows up is clipped at row 0; a picture
  // stored bottom-up would light the last rows instead.
  EXPECT_EQ(p.Rgb(60, 0), kLit);
  EXPECT_EQ(p.Rgb(60, 119), 0u);
}

TEST(ScreenCapture, WindowCaptureKeepsTheRectangleForUnusableWindows) {
  platform::SyntheticDesktop desktop(400, 300);
  CapturePtr cap = OnDesktop(desktop);
  const RECT start{0, 0, 40, 40};
  cap->SetCaptureRect(&start);
  desktop.SetWindow(7, RECT{50, 60, 150, 110});
  cap->SetCaptureWindow(7);
  EXPECT_TRUE(cap->IsWindowCapture());
  // The window's 100 x 50 rectangle replaces the start rectangle; 100 is already a multiple of 4.
  EXPECT_EQ(GrabOrFail(*cap).rect, (RECT{50, 60, 150, 110}));

  struct Case {
    const char* name;
    RECT window;
    bool shown;
  };
  // Hidden, wider than 8192, or wholly off the desktop: each leaves the last good window
  // rectangle, not the start rectangle.
  const Case kCases[] = {
      {"hidden", {10, 10, 90, 90}, false},
      {"larger than any capture", {0, 0, 20000, 100}, true},
      {"entirely above and left of the desktop", {-500, -400, -100, 0}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    desktop.SetWindow(7, c.window, c.shown);
    EXPECT_EQ(GrabOrFail(*cap).rect, (RECT{50, 60, 150, 110}));
  }
  desktop.RemoveWindow(7);
  // A removed window keeps that rectangle too.
  EXPECT_EQ(GrabOrFail(*cap).rect, (RECT{50, 60, 150, 110}));

  // Switched off, the rectangle no longer follows the window.
  desktop.SetWindow(7, RECT{0, 0, 80, 80});
  cap->EnableWindowCapture(false);
  EXPECT_EQ(GrabOrFail(*cap).rect, (RECT{50, 60, 150, 110}));
}

TEST(ScreenCapture, PictureHandedOutSurvivesSetters) {
  platform::SyntheticDesktop desktop(400, 300);
  desktop.Fill(RECT{0, 0, 400, 300}, 0x123456);
  CapturePtr cap = OnDesktop(desktop);
  cap->SetDrawCursor(false);
  const RECT small{0, 0, 100, 50};
  cap->SetCaptureRect(&small);
  Picture p = GrabOrFail(*cap);
  // Bytes copied before the setters, to compare against afterwards.
  const std::vector<BYTE> copy(p.data, p.data + p.size);

  // The host changes the area and the depth while the video thread still scales the picture.
  const RECT large{0, 0, 4000, 3000};
  cap->SetCaptureRect(&large);
  cap->SetBitDepth(32);
  // The picture already returned keeps its 100-wide, 24-bit header and its bytes, so setters do
  // not rewrite what a grab handed out.
  EXPECT_EQ(p.header->biWidth, 100);
  EXPECT_EQ(p.header->biBitCount, 24);
  EXPECT_EQ(std::vector<BYTE>(p.data, p.data + p.size), copy);
}

TEST(ScreenCapture, SettersRacingGrabsNeverTearAPicture) {
  platform::SyntheticDesktop desktop(1024, 768);
  desktop.Fill(RECT{0, 0, 1024, 768}, 0x203040);
  CapturePtr cap = OnDesktop(desktop);
  cap->SetDrawCursor(false);
  const RECT first{0, 0, 64, 64};
  cap->SetCaptureRect(&first);
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (int i = 0; i < 300; ++i) {
      // Sides from 64 to 963 with heights three quarters of them; widths are rounded to multiples
      // of 4, so the check below uses the returned rectangle.
      const int side = 64 + (i * 37) % 900;
      const RECT r{0, 0, side, side * 3 / 4};
      cap->SetCaptureRect(&r);
      cap->SetBitDepth(i % 3 == 0 ? 32 : 24);
    }
    done = true;
  });
  int grabs = 0;
  // Runs until the host thread is done and at least one grab succeeded; refused grabs are retried.
  while (!done || grabs == 0) {
    Picture p;
    if (!cap->Grab(&p.header, &p.data, &p.size, &p.rect)) continue;
    ++grabs;
    // Rectangle, header and size must all come from the same settings; a torn picture would pair
    // one setting's width with another's size.
    ASSERT_EQ(p.rect.right - p.rect.left, p.header->biWidth);
    ASSERT_EQ(p.size, p.header->biWidth * p.header->biHeight * p.header->biBitCount / 8);
    // Read the whole picture, as the scaler would.
    ASSERT_EQ(p.Rgb(p.header->biWidth - 1, p.header->biHeight - 1), 0x203040u);
    // The last byte is the fourth byte at 32 bits (255) or red at 24 (0x20 of 0x203040), and
    // reading it touches the end of the buffer.
    ASSERT_EQ(p.data[p.size - 1], p.header->biBitCount == 32 ? 0xff : 0x20);
  }
  host.join();
  EXPECT_GT(grabs, 0);
}

// ---- On a real X server ----

constexpr int kWidth = 640;
// Size of the private Xvfb screen; rectangles below are placed against it.
constexpr int kHeight = 480;

// The colour each desktop pixel is painted with, and the reference grabs are compared to.
uint32_t Pattern(int x, int y) { return testsupport::DistinctPattern(x, y); }

class ScreenCaptureX11 : public ::testing::Test {
 protected:
  // Without MIT-SHM the capture takes the path the suite names GetImage; the desktop is painted
  // and the test cursor set before any capture exists.
  void Start(bool withShm) {
    std::vector<std::string> extra;
    if (!withShm) extra = {"-extension", "MIT-SHM"};
    ASSERT_TRUE(xvfb_.Start(kWidth, kHeight, extra));
    scene_ = std::make_unique<testsupport::X11Scene>(xvfb_.display());
    ASSERT_TRUE(scene_->ok());
    scene_->PaintDesktop(Pattern);
    scene_->SetTestCursor();
    // The pointer waits in the bottom-right corner, outside most test rectangles.
    scene_->WarpPointer(kWidth - 1, kHeight - 1);
    cap_ = OnDisplay(xvfb_.display());
  }
  void SetUp() override { Start(true); }

  // What the desktop shows at (x, y), with the cursor when the pointer is at (cx, cy).
  static uint32_t Expected(int x, int y, int cx, int cy) {
    return testsupport::WithTestCursor(x, y, cx, cy, Pattern(x, y));
  }

  testsupport::XvfbServer xvfb_;
  std::unique_ptr<testsupport::X11Scene> scene_;
  CapturePtr cap_;
};

// Runs each grab test with shared memory (true) and without it (false).
class ScreenCaptureX11Grab : public ScreenCaptureX11, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

TEST_P(ScreenCaptureX11Grab, RegionComesBackExactlyWithTheCursor) {
  const int cx = 250, cy = 180;
  scene_->WarpPointer(cx, cy);
  const RECT r{200, 150, 328, 246};
  // At 32 bits the picture comes from the server's shared memory where there is one: the cursor
  // is drawn there, and the fourth byte made 255 there unless the owner reads only the colours.
  struct Case {
    uint16_t bits;
    CScreenCapture::FourthByte fourthByte;
  };
  using enum CScreenCapture::FourthByte;
  // 24 bits, 32 bits with 255 in the fourth byte, and 32 bits read for colours only, each with and
  // without the cursor.
  for (const Case c : {Case{24, kOpaque}, Case{32, kOpaque}, Case{32, kUnread}}) {
    CapturePtr cap = OnDisplay(xvfb_.display(), c.fourthByte);
    cap->SetCaptureRect(&r);
    cap->SetBitDepth(c.bits);
    const bool opaque = c.fourthByte == kOpaque;
    for (bool cursor : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.bits << " bits" << (opaque ? "" : ", colours only")
                                      << (cursor ? ", cursor" : ", no cursor"));
      cap->SetDrawCursor(cursor);
      Picture p = GrabOrFail(*cap);
      ASSERT_EQ(p.header->biWidth, 128);
      ASSERT_EQ(p.header->biHeight, 96);
      ASSERT_EQ(p.size, 128 * 96 * c.bits / 8);
      int wrong = 0;
      for (int y = 0; y < 96 && wrong < 5; ++y) {
        for (int x = 0; x < 128 && wrong < 5; ++x) {
          const int dx = r.left + x, dy = r.top + y;
          const uint32_t want = cursor ? Expected(dx, dy, cx, cy) : Pattern(dx, dy);
          // The fourth byte is checked only at 32 bits in kOpaque mode; kUnread leaves it
          // unspecified.
          const bool fourthRight =
              c.bits == 24 || !opaque || p.data[(size_t(y) * 128 + x) * 4 + 3] == 0xff;
          if (p.Rgb(x, y) != want || !fourthRight) {
            ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << p.Rgb(x, y)
                          << ", want " << want << (fourthRight ? "" : ", not opaque");
            ++wrong;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryAndFallback, ScreenCaptureX11Grab, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MitShm" : "GetImage"; });

TEST_F(ScreenCaptureX11, PartsOffTheScreenAreBlack) {
  const RECT kRects[] = {
      {-100, 40, 60, 100},                // 100 columns left of the screen
      {30, -50, 94, 30},                  // 50 rows above it
      {600, 440, 700, 520},               // past the right and bottom edges
      {-8, -8, kWidth + 8, kHeight + 8},  // larger than the screen all round
  };
  cap_->SetDrawCursor(false);
  // At 32 bits the grab writes the picture in place: pictures of the same size taken wholly on
  // the screen before must leave nothing behind in the part off it, and every fourth byte, on the
  // screen or off it, is 255.
  for (const uint16_t bits : {24, 32}) {
    for (const RECT& r : kRects) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << r);
      cap_->SetBitDepth(bits);
      // A rectangle of the same size at the origin is grabbed twice first when it fits on the
      // screen; the last rectangle, 656 x 496, does not.
      const RECT onScreen{0, 0, r.right - r.left, r.bottom - r.top};
      if (onScreen.right <= kWidth && onScreen.bottom <= kHeight) {
        cap_->SetCaptureRect(&onScreen);
        for (int i = 0; i < 2; ++i) GrabOrFail(*cap_);
      }
      cap_->SetCaptureRect(&r);
      Picture p = GrabOrFail(*cap_);
      int wrong = 0;
      for (int y = 0; y < p.header->biHeight && wrong < 5; ++y) {
        for (int x = 0; x < p.header->biWidth && wrong < 5; ++x) {
          const int dx = r.left + x, dy = r.top + y;
          // Pixels outside the 640 x 480 screen must come back black.
          const bool on = dx >= 0 && dy >= 0 && dx < kWidth && dy < kHeight;
          const bool opaque =
              bits == 24 || p.data[(size_t(y) * p.header->biWidth + x) * 4 + 3] == 255;
          if (p.Rgb(x, y) != (on ? Pattern(dx, dy) : 0u) || !opaque) {
            ADD_FAILURE() << "pixel " << x << "," << y;
            ++wrong;
          }
        }
      }
    }
  }
}

TEST_F(ScreenCaptureX11, WindowCaptureFollowsTheWindow) {
  const uint32_t w = scene_->CreateWindow(RECT{100, 80, 303, 200}, 0x3366aa);
  cap_->SetDrawCursor(false);
  cap_->SetCaptureWindow(w);
  Picture p = GrabOrFail(*cap_);
  EXPECT_EQ(p.rect, (RECT{100, 80, 300, 200}));  // 203 wide is captured 200 wide
  EXPECT_EQ(p.Rgb(0, 0), 0x3366aau);
  EXPECT_EQ(p.Rgb(199, 119), 0x3366aau);

  // Moved to 300,200, the rectangle follows with the same 200 x 120 size.
  scene_->Move(w, 300, 200);
  p = GrabOrFail(*cap_);
  EXPECT_EQ(p.rect, (RECT{300, 200, 500, 320}));
  EXPECT_EQ(p.Rgb(10, 10), 0x3366aau);

  // Unmapped, the window has no place: the last rectangle stays and shows the desktop.
  scene_->Unmap(w);
  p = GrabOrFail(*cap_);
  EXPECT_EQ(p.rect, (RECT{300, 200, 500, 320}));
  // Point (10,10) of the kept rectangle is desktop pixel (310,210), now uncovered.
  EXPECT_EQ(p.Rgb(10, 10), Pattern(310, 210));

  scene_->Map(w);
  // Mapped again, then destroyed: with no window left, the last rectangle stays.
  scene_->Destroy(w);
  p = GrabOrFail(*cap_);
  EXPECT_EQ(p.rect, (RECT{300, 200, 500, 320}));
}

TEST_F(ScreenCaptureX11, NoRectangleOrWindowEndsTheProcess) {
  // Off the screen, straddling its corner, at both ends of the int range, at 32767 (the largest
  // 16-bit signed value) and larger than the screen; only survival matters, not Grab's result.
  const RECT kRects[] = {
      {-10000, -10000, -9000, -9000},
      {kWidth, kHeight, kWidth + 100, kHeight + 100},
      {kWidth - 1, kHeight - 1, kWidth + 3, kHeight},
      {-8000, 0, 100, 10},
      {INT_MIN, INT_MIN, INT_MIN + 100, INT_MIN + 100},
      {INT_MAX - 100, 0, INT_MAX - 4, 10},
      {32767, 32767, 32800, 32800},
      {-1000, -1000, 1000, 1000},
  };
  Picture p;
  for (const RECT& r : kRects) {
    SCOPED_TRACE(testing::Message() << r);
    cap_->SetCaptureRect(&r);
    cap_->Grab(&p.header, &p.data, &p.size, &p.rect);
  }
  // A window id no window of the scene has.
  cap_->SetCaptureWindow(0xdeadbeef);
  cap_->Grab(&p.header, &p.data, &p.size, &p.rect);
  cap_->EnableWindowCapture(false);

  // The connection is still good.
  const RECT r{5, 5, 9, 6};
  cap_->SetCaptureRect(&r);
  cap_->SetDrawCursor(false);
  p = GrabOrFail(*cap_);
  // A 4 x 1 grab still returns the desktop, so none of the calls above left the connection
  // unusable.
  EXPECT_EQ(p.Rgb(0, 0), Pattern(5, 5));
}

TEST_F(ScreenCaptureX11, PickerFramesTheWindowUnderThePointer) {
  const uint32_t w = scene_->CreateWindow(RECT{100, 100, 300, 250}, 0x405060);
  scene_->WarpPointer(150, 150);
  std::string error;
  // A second screen on the same display reads pixels as the server shows them, frame included.
  std::unique_ptr<platform::Screen> look = platform::OpenX11Screen(xvfb_.display().c_str(), &error);
  ASSERT_TRUE(look) << error;
  auto pixel = [&](int x, int y) {
    std::vector<uint8_t> px(4);
    EXPECT_TRUE(look->GrabBGRX(RECT{x, y, x + 1, y + 1}, px.data(), 4));
    return (uint32_t(px[2]) << 16) | (uint32_t(px[1]) << 8) | px[0];
  };
  // The frame inverts the colours beneath it, so over 0x405060 it reads as the complement.
  constexpr uint32_t kInverted = 0x405060 ^ 0xffffff;

  cap_->StartPickWindow();
  cap_->StartPickWindow();  // a second start changes nothing
  // Waits up to ten seconds for the frame's left strip to appear.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pixel(101, 175) == kInverted; },
                                     std::chrono::seconds(10)));
  EXPECT_EQ(pixel(200, 101), kInverted);  // top strip
  EXPECT_EQ(pixel(298, 175), kInverted);  // right strip
  EXPECT_EQ(pixel(200, 248), kInverted);  // bottom strip
  EXPECT_EQ(pixel(104, 175), 0x405060u);  // inside the frame
  // Just outside the window the desktop is untouched.
  EXPECT_EQ(pixel(99, 175), Pattern(99, 175));

  // Stopping returns the picked window and removes the frame.
  EXPECT_EQ(cap_->StopPickWindow(), w);
  EXPECT_EQ(pixel(101, 175), 0x405060u);
  EXPECT_EQ(pixel(200, 101), 0x405060u);
  // The picked window is the capture window now, but window capture is not switched on.
  EXPECT_FALSE(cap_->IsWindowCapture());
  cap_->SetDrawCursor(false);
  cap_->EnableWindowCapture(true);
  // The picked window's 200 x 150 rectangle is taken as is; 200 is a multiple of 4.
  EXPECT_EQ(GrabOrFail(*cap_).rect, (RECT{100, 100, 300, 250}));
}

TEST_F(ScreenCaptureX11, ExportUsesTheDisplayAndFailsCleanlyWithout) {
  const char* saved = std::getenv("DISPLAY");
  const std::string before = saved ? saved : "";
  // Through the library's own export, as the host would call it.
  void* lib = dlopen(STREAMCORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  // The export takes no arguments; each call reads DISPLAY, so setting it before each call picks
  // the server.
  auto create = reinterpret_cast<IScreenCapture* (*)()>(dlsym(lib, "CreateScreenCapture"));
  ASSERT_TRUE(create);
  setenv("DISPLAY", xvfb_.display().c_str(), 1);
  {
    CapturePtr cap(create());
    ASSERT_TRUE(cap);
    cap->SetBitDepth(24);
    const RECT r{0, 0, 16, 16};
    cap->SetCaptureRect(&r);
    cap->SetDrawCursor(false);
    EXPECT_EQ(GrabOrFail(*cap).Rgb(3, 4), Pattern(3, 4));
  }
  // An unreachable display still yields an object, but its grab fails and picking returns 0.
  setenv("DISPLAY", "no-such-display", 1);
  {
    CapturePtr cap(create());
    ASSERT_TRUE(cap);
    const RECT r{0, 0, 16, 16};
    cap->SetCaptureRect(&r);
    Picture p;
    EXPECT_FALSE(cap->Grab(&p.header, &p.data, &p.size, &p.rect));
    cap->StartPickWindow();
    EXPECT_EQ(cap->StopPickWindow(), 0u);
  }
  // DISPLAY is restored, or removed if it was unset before.
  if (saved) {
    setenv("DISPLAY", before.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  // The library stays loaded, as in the host: its process-wide objects live until the end.
}

}  // namespace
