// DesktopImageSource on a private Xvfb: the primary monitor's exact pixels with the cursor (also
// a monitor away from the desktop's corner), a new size, parts off the desktop, a lost display,
// and the export without a display.
#include "engine/DesktopImageSource.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/X11Scene.h"
#include "tests/support/XvfbServer.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

uint32_t Pattern(int x, int y) { return testsupport::DistinctPattern(x, y); }

struct Releaser {
  void operator()(IScreenCapture2* s) const {
    if (s) s->Release();
  }
};
using SourcePtr = std::unique_ptr<IScreenCapture2, Releaser>;

struct Picture {
  const BITMAPINFOHEADER* header = nullptr;
  const BYTE* data = nullptr;
  int size = 0;
  // B, G, R, A of the pixel as 0xAARRGGBB.
  uint32_t Argb(int x, int y) const {
    const BYTE* p = data + (size_t(y) * header->biWidth + x) * 4;
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  }
};

class DesktopImageSourceX11 : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.Start(kWidth, kHeight));
    scene_ = std::make_unique<testsupport::X11Scene>(xvfb_.display());
    ASSERT_TRUE(scene_->ok());
    scene_->PaintDesktop(Pattern);
    scene_->SetTestCursor();
  }
  SourcePtr Open() {
    const std::string display = xvfb_.display();
    return SourcePtr(DesktopImageSource::Create(
        [display](std::string* error) { return platform::OpenX11Screen(display.c_str(), error); }));
  }
  // What the desktop shows at (x, y), opaque, black outside the desktop, with the cursor (which
  // may reach past the desktop's edge) when the pointer is at (cx, cy).
  static uint32_t Expected(int x, int y, int cx, int cy) {
    const bool onDesktop = x >= 0 && y >= 0 && x < kWidth && y < kHeight;
    return 0xff000000 | testsupport::WithTestCursor(x, y, cx, cy, onDesktop ? Pattern(x, y) : 0);
  }
  // Grabs and compares every pixel of the rectangle.
  void ExpectExact(IScreenCapture2& source, const RECT& r, int cx, int cy) {
    Picture p;
    ASSERT_TRUE(source.Grab(&p.header, &p.data, &p.size));
    const int w = r.right - r.left, h = r.bottom - r.top;
    ASSERT_EQ(p.header->biSize, 40u);
    ASSERT_EQ(p.header->biWidth, w);
    ASSERT_EQ(p.header->biHeight, h);  // positive, rows top-down
    EXPECT_EQ(p.header->biPlanes, 1);
    EXPECT_EQ(p.header->biBitCount, 32);
    EXPECT_EQ(p.header->biSizeImage, static_cast<DWORD>(w * h * 4));
    ASSERT_EQ(p.size, w * h * 4);
    int wrong = 0;
    for (int y = 0; y < h && wrong < 5; ++y) {
      for (int x = 0; x < w && wrong < 5; ++x) {
        const uint32_t want = Expected(r.left + x, r.top + y, cx, cy);
        if (p.Argb(x, y) != want) {
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << p.Argb(x, y)
                        << ", want " << want;
          ++wrong;
        }
      }
    }
  }

  testsupport::XvfbServer xvfb_;
  std::unique_ptr<testsupport::X11Scene> scene_;
};

TEST_F(DesktopImageSourceX11, GrabsThePrimaryMonitorExactlyWithTheCursor) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> xrandr;
    RECT monitor;
    POINT pointer;
  };
  const Case cases[] = {
      {"one monitor: the whole desktop", {}, RECT{0, 0, kWidth, kHeight}, POINT{100, 70}},
      {"primary monitor away from the corner",
       {{"xrandr", "--setmonitor", "left", "320/100x480/100+0+0", "none"},
        {"xrandr", "--setmonitor", "*right", "320/100x240/100+320+100", "none"}},
       RECT{320, 100, 640, 340},
       POINT{330, 104}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& argv : c.xrandr) {
      int code = -1;
      xvfb_.Run(argv, &code);
      ASSERT_EQ(code, 0);
    }
    scene_->WarpPointer(c.pointer.x, c.pointer.y);
    SourcePtr source = Open();
    ASSERT_TRUE(source);
    const RECT r = source->GetCaptureRect();
    EXPECT_EQ(r.left, c.monitor.left);
    EXPECT_EQ(r.top, c.monitor.top);
    EXPECT_EQ(r.right, c.monitor.right);
    EXPECT_EQ(r.bottom, c.monitor.bottom);
    ExpectExact(*source, c.monitor, c.pointer.x, c.pointer.y);
  }
}

TEST_F(DesktopImageSourceX11, NewSizesPartsOffTheDesktopAndALostDisplay) {
  scene_->WarpPointer(kWidth - 2, kHeight - 3);
  SourcePtr source = Open();
  ASSERT_TRUE(source);
  // A new size makes the buffers anew; what lies off the desktop comes back black.
  const RECT offCorner{kWidth - 50, kHeight - 30, kWidth + 30, kHeight + 10};
  source->SetCaptureRect(&offCorner);
  EXPECT_TRUE(source->CreateTextures());
  ExpectExact(*source, offCorner, kWidth - 2, kHeight - 3);
  // The same size elsewhere.
  const RECT moved{10, 20, 90, 60};
  source->SetCaptureRect(&moved);
  ExpectExact(*source, moved, kWidth - 2, kHeight - 3);
  // Sizes that cannot be grabbed are kept, and every grab fails until a good one comes.
  Picture p;
  for (const RECT& bad : {RECT{50, 50, 50, 80}, RECT{60, 60, 10, 10}, RECT{0, 0, 9000, 10}}) {
    source->SetCaptureRect(&bad);
    EXPECT_EQ(source->GetCaptureRect().right, bad.right);
    EXPECT_FALSE(source->CreateTextures());
    EXPECT_FALSE(source->Grab(&p.header, &p.data, &p.size));
  }
  const RECT missesTheDesktop{kWidth + 10, 0, kWidth + 50, 40};
  source->SetCaptureRect(&missesTheDesktop);
  EXPECT_FALSE(source->Grab(&p.header, &p.data, &p.size));
  source->SetCaptureRect(&moved);
  ExpectExact(*source, moved, kWidth - 2, kHeight - 3);
  // The display goes away: grabs fail, and the program goes on.
  scene_.reset();
  xvfb_.Stop();
  EXPECT_FALSE(source->Grab(&p.header, &p.data, &p.size));
  EXPECT_FALSE(source->Grab(&p.header, &p.data, &p.size));
}

TEST_F(DesktopImageSourceX11, ExportOpensTheDisplayAndIsNullWithout) {
  const char* saved = std::getenv("DISPLAY");
  const std::string before = saved ? saved : "";
  void* lib = dlopen(STREAMCORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  auto create =
      reinterpret_cast<decltype(&CreateScreenCapture2)>(dlsym(lib, "CreateScreenCapture2"));
  ASSERT_TRUE(create);
  setenv("DISPLAY", xvfb_.display().c_str(), 1);
  {
    SourcePtr source(create());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->GetCaptureRect().right, kWidth);
    EXPECT_EQ(source->GetCaptureRect().bottom, kHeight);
    Picture p;
    ASSERT_TRUE(source->Grab(&p.header, &p.data, &p.size));
    EXPECT_EQ(p.Argb(5, 6), 0xff000000 | Pattern(5, 6));
  }
  setenv("DISPLAY", "no-such-display", 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(create(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Init::errr");
  if (saved) {
    setenv("DISPLAY", before.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
