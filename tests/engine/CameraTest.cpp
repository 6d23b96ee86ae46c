// The camera: the YUV converter's exact values and its refusals, the camera renderer's turning,
// time stamps, rate guard and fitting, and the camera capture end to end over synthetic cameras
// (device choice, format choice, which converter carries each format, the reports, release),
// alone and behind the manager.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ColorSpaceConverter_YUV2RGB.h"
#include "engine/EngineFactory.h"
#include "engine/RtmpManager.h"
#include "engine/ScaleToFit.h"
#include "engine/VideoCapture.h"
#include "engine/VideoCaptureRender.h"
#include "platform/mediagraph/ClassFactory.h"
#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/mediagraph/SyntheticCamera.h"
#include "tests/engine/EngineFakes.h"

using namespace mediagraph;
using namespace std::chrono_literals;

namespace {

using Bgr = std::array<uint8_t, 3>;

// ---- helpers ----

// Hands out samples of one size, filled by the test.
class Samples {
 public:
  // Each buffer is sized for bytes bytes, so one Samples serves pictures of a single size.
  // Committing the allocator is what lets GetBuffer hand out samples in Make.
  explicit Samples(long bytes) : allocator_(MemAllocator::Create()) {
    AllocatorProperties actual;
    allocator_->SetProperties({4, bytes, 1, 0}, &actual);
    allocator_->Commit();
  }
  // Copies the given bytes into a fresh sample and sets its data length to match. An empty vector
  // gives a zero-length sample, used as a destination for Transform. The memcpy is skipped for an
  // empty vector because its data() may be null.
  SampleRef Make(const std::vector<uint8_t>& bytes) {
    SampleRef s;
    allocator_->GetBuffer(&s);
    if (!bytes.empty()) std::memcpy(s->GetPointer(), bytes.data(), bytes.size());
    s->SetActualDataLength(static_cast<long>(bytes.size()));
    return s;
  }

 private:
  std::shared_ptr<MemAllocator> allocator_;
};

// Only size and subtype are set in the header; 40 is sizeof(BITMAPINFOHEADER). A negative h gives
// a top-down picture, which the refusal cases rely on.
MediaType Video(SubType s, int w, int h) {
  BITMAPINFOHEADER hdr{};
  hdr.biSize = 40;
  hdr.biWidth = w;
  hdr.biHeight = h;
  return MakeVideoMediaType(s, hdr, 333333);
}

// An output pin that offers one type, to connect a filter's input to.
class Upstream : public BaseFilter {
 public:
  // Accepts any type and any buffer sizing, so a connection's type is exactly what the test passes
  // to ReceiveConnection.
  class Pin : public BaseOutputPin {
   public:
    explicit Pin(BaseFilter* f) : BaseOutputPin(f, L"Out") {}
    HRESULT CheckMediaType(const MediaType&) override { return S_OK; }
    HRESULT DecideBufferSize(MemAllocator*, AllocatorProperties*) override { return S_OK; }
  };
  // The filter exposes its single pin at index 0; any other index gives null.
  Upstream() : BaseFilter(GUID_NULL, L"up"), pin(this) {}
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
  Pin pin;
};

// The camera's listener: every picture and report, from any thread.
class Listener : public IVideoCaptureNotify {
 public:
  // data is the pointer as delivered, kept so a test can check whether the renderer passed a
  // sample's own buffer. bytes is filled only for the first few pictures.
  struct Frame {
    std::string what;  // "raw" or "video"
    std::vector<uint8_t> bytes;
    const uint8_t* data;
    int64_t start, end;
  };
  // Atomic because capture threads read it through GetMirrorImage while the test sets it.
  std::atomic<bool> mirror{true};

  bool GetScreenPublish() override { return false; }
  bool GetMirrorImage() override { return mirror; }
  bool OnVideoFrame(int, const uint8_t* data, int length, int64_t start, int64_t end) override {
    return Keep("video", data, length, start, end);
  }
  // Preview pictures are accepted and not recorded.
  bool OnPreviewFrame(int, const uint8_t*, int, int64_t, int64_t) override { return true; }
  bool OnRawFrame(int, const uint8_t* data, int length, int64_t start, int64_t end) override {
    return Keep("raw", data, length, start, end);
  }
  // Every report is kept in arrival order with its kind. One arriving after Released marks the
  // listener late.
  bool OnHDVideoCapNotify(std::string message, int kind) override {
    std::lock_guard lock(mu_);
    if (released_) late_ = true;
    reports_.emplace_back(kind, std::move(message));
    cv_.notify_all();
    return true;
  }

  // Returns copies taken under the lock, so callers can inspect them while capture threads keep
  // adding.
  std::vector<Frame> Frames(const std::string& what) {
    std::lock_guard lock(mu_);
    std::vector<Frame> out;
    for (const Frame& f : frames_) {
      if (f.what == what) out.push_back(f);
    }
    return out;
  }
  std::vector<std::pair<int, std::string>> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // The predicate runs with the mutex released, because it usually calls Count or Reports, which
  // take mu_ themselves; std::mutex is not recursive, so calling them under the lock would
  // deadlock. The wait rechecks on every notify from Keep or OnHDVideoCapNotify and returns false
  // at the deadline.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] {
      lock.unlock();
      const bool d = done();
      lock.lock();
      return d;
    });
  }
  size_t Count(const std::string& what) { return Frames(what).size(); }
  void Clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
    reports_.clear();
  }
  // From now on every call is late.
  void Released() {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  bool Late() {
    std::lock_guard lock(mu_);
    return late_;
  }

 private:
  // Every picture is recorded with its pointer and times. Bytes are copied only while fewer than
  // kKeptPictures entries exist, counting raw and video together, so a long stream stays cheap.
  bool Keep(const char* what, const uint8_t* data, int length, int64_t start, int64_t end) {
    std::lock_guard lock(mu_);
    if (released_) late_ = true;
    // Only the first pictures keep their bytes: a test looks at one or two.
    Frame f{what, {}, data, start, end};
    if (frames_.size() < kKeptPictures) f.bytes.assign(data, data + length);
    frames_.push_back(std::move(f));
    cv_.notify_all();
    return true;
  }
  static constexpr size_t kKeptPictures = 16;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::vector<std::pair<int, std::string>> reports_;
  bool released_ = false;
  bool late_ = false;
};

// Packed 3-byte pixels with rows of width pixels and no padding, indexed in memory order. For a
// bottom-up picture, y 0 is the bottom row. Example: width 2, (1, 1) gives (2 + 1) × 3 = byte 9.
Bgr PixelAt(const std::vector<uint8_t>& picture, int width, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * width + x) * 3;
  return {picture[at], picture[at + 1], picture[at + 2]};
}

// ---- the converter ----

TEST(YuvConverter, KnownPixelsComeOutAsTheFormulasSay) {
  struct Case {
    SubType form;
    uint8_t y, u, v;
    Bgr want;
  };
  const Case cases[] = {
      // Limited range in doubles, truncated: 219 x 1.164383 lies just below 255.
      {SubType::YUY2, 235, 128, 128, {254, 254, 254}},
      {SubType::YUY2, 16, 128, 128, {0, 0, 0}},
      {SubType::YUY2, 81, 90, 240, {0, 0, 254}},
      {SubType::YUY2, 126, 128, 128, {128, 128, 128}},
      {SubType::YUY2, 60, 200, 100, {196, 45, 6}},
      {SubType::YUY2, 210, 16, 146, {0, 255, 254}},
      // Full range in integer tables, shifts rounding down; V before U in memory.
      {SubType::YV12, 200, 128, 128, {200, 200, 200}},
      {SubType::YV12, 100, 127, 128, {98, 101, 100}},
      {SubType::YV12, 100, 0, 255, {0, 54, 255}},
      {SubType::YV12, 16, 128, 128, {16, 16, 16}},
      {SubType::YV12, 255, 255, 0, {255, 255, 75}},
      {SubType::YV12, 0, 128, 255, {0, 0, 178}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.form == SubType::YUY2 ? "YUY2 " : "YV12 ") << int{c.y}
                                      << "," << int{c.u} << "," << int{c.v});
    // Prefilled with 0x55 so that any byte the converter leaves unwritten shows up as a mismatch.
    std::vector<uint8_t> rgb(2 * 2 * 3, 0x55);
    if (c.form == SubType::YUY2) {
      // YUY2 packs two pixels into four bytes as Y, U, Y, V. Each 2-pixel row of the 2x2 picture
      // is one such group, 8 bytes in all.
      const std::vector<uint8_t> in{c.y, c.u, c.y, c.v, c.y, c.u, c.y, c.v};
      CColorSpaceConverter_YUV2RGB::ConvertYUY2(in.data(), 2, 2, rgb.data());
    } else {
      // YV12 holds the four Y bytes first, then one V and one U byte, which cover all four pixels.
      const std::vector<uint8_t> in{c.y, c.y, c.y, c.y, c.v, c.u};
      CColorSpaceConverter_YUV2RGB::ConvertYV12(in.data(), 2, 2, rgb.data());
    }
    // All four pixels share one Y, U and V, so each must equal want. p % 2 is x and p / 2 is the
    // memory row.
    for (int p = 0; p < 4; ++p) EXPECT_EQ(PixelAt(rgb, 2, p % 2, p / 2), c.want) << p;
  }
}

TEST(YuvConverter, RefusesFormsAndSizesItCannotConvert) {
  struct Case {
    const char* name;
    SubType subtype;
    int w, h;
    HRESULT want;
  };
  const Case cases[] = {
      {"YUY2", SubType::YUY2, 640, 480, S_OK},
      {"YUY2 of an odd height", SubType::YUY2, 640, 481, S_OK},
      {"YV12", SubType::YV12, 640, 480, S_OK},
      {"RGB24", SubType::RGB24, 640, 480, E_INVALIDARG},
      {"NV12", SubType::NV12, 640, 480, E_INVALIDARG},
      {"YUY2 of an odd width", SubType::YUY2, 641, 480, E_INVALIDARG},
      {"YV12 of an odd height", SubType::YV12, 640, 481, E_INVALIDARG},
      {"top-down YUY2", SubType::YUY2, 640, -480, E_INVALIDARG},
  };
  // Every case asks CheckInputType before any connection is made.
  CColorSpaceConverter_YUV2RGB converter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converter.CheckInputType(Video(c.subtype, c.w, c.h)), c.want);
  }
  MediaType out;
  // With no input connected, neither an output type nor a buffer size can be derived, and both
  // calls refuse.
  EXPECT_EQ(converter.GetMediaType(0, &out), E_UNEXPECTED);  // before the input is connected
  AllocatorProperties props;
  EXPECT_EQ(converter.DecideBufferSize(MemAllocator::Create().get(), &props), E_UNEXPECTED);
}

TEST(YuvConverter, ConnectedItMakesBottomUpRgb24WithTheInputsTimesAndFlags) {
  CColorSpaceConverter_YUV2RGB converter;
  Upstream up;
  // Connecting the input is what gives GetMediaType and DecideBufferSize a size to work from.
  ASSERT_EQ(converter.InputPin()->ReceiveConnection(&up.pin, Video(SubType::YUY2, 640, 480)), S_OK);
  MediaType out;
  // Only index 0 exists. A negative index is invalid, while 1 just runs past the end of the list.
  EXPECT_EQ(converter.GetMediaType(-1, &out), E_INVALIDARG);
  EXPECT_EQ(converter.GetMediaType(1, &out), VFW_S_NO_MORE_ITEMS);
  ASSERT_EQ(converter.GetMediaType(0, &out), S_OK);
  EXPECT_EQ(out.subtype, SubType::RGB24);
  EXPECT_EQ(out.formattype, FormatType::VideoInfo);
  EXPECT_TRUE(out.bTemporalCompression);
  // 640 × 480 × 3 bytes of RGB24.
  EXPECT_EQ(out.lSampleSize, 921600u);
  EXPECT_EQ(out.VideoHeader()->biWidth, 640);
  EXPECT_EQ(out.VideoHeader()->biHeight, 480);
  EXPECT_EQ(out.VideoHeader()->biBitCount, 24);
  // Only RGB24 of the input's size can take what Transform writes.
  EXPECT_EQ(converter.CheckTransform(Video(SubType::YUY2, 640, 480), out), S_OK);
  EXPECT_EQ(
      converter.CheckTransform(Video(SubType::YUY2, 640, 480), Video(SubType::RGB24, 320, 240)),
      E_INVALIDARG);

  // A white first row over black.
  std::vector<uint8_t> yuy2(640 * 480 * 2);
  // Even bytes are Y and odd bytes are U or V, all 128 so there is no colour. The first 640 × 2
  // bytes are the first row, set white (235) over black (16).
  for (size_t i = 0; i < yuy2.size(); i += 2) {
    yuy2[i] = i < 640 * 2 ? 235 : 16;
    yuy2[i + 1] = 128;
  }
  // Input samples are sized for YUY2 at 2 bytes a pixel, output samples for RGB24 at 3.
  Samples in(640 * 480 * 2), outs(921600);
  SampleRef src = in.Make(yuy2);
  // Distinct start and end times, plus media times and both flags, let the checks below tell that
  // each one was copied to the output.
  REFERENCE_TIME start = 400000, end = 733333;
  src->SetTime(&start, &end);
  LONGLONG mediaStart = 7, mediaEnd = 8;
  src->SetMediaTime(&mediaStart, &mediaEnd);
  src->SetSyncPoint(true);
  src->SetDiscontinuity(true);
  // The destination starts empty; Transform is expected to set its length to the full picture.
  SampleRef dst = outs.Make({});
  ASSERT_EQ(converter.Transform(src.get(), dst.get()), S_OK);
  EXPECT_EQ(dst->GetActualDataLength(), 921600);
  const std::vector<uint8_t> rgb(dst->GetPointer(), dst->GetPointer() + 921600);
  // The output is bottom-up, so the input's row 0 lands at memory row 479. The 254 comes from the
  // same truncation as the first YUY2 case above.
  EXPECT_EQ(PixelAt(rgb, 640, 0, 479), (Bgr{254, 254, 254}));  // the input's first row, last
  EXPECT_EQ(PixelAt(rgb, 640, 639, 479), (Bgr{254, 254, 254}));
  EXPECT_EQ(PixelAt(rgb, 640, 0, 478), (Bgr{0, 0, 0}));
  EXPECT_EQ(PixelAt(rgb, 640, 0, 0), (Bgr{0, 0, 0}));
  REFERENCE_TIME gotStart = 0, gotEnd = 0;
  ASSERT_EQ(dst->GetTime(&gotStart, &gotEnd), S_OK);
  EXPECT_EQ(gotStart, start);
  EXPECT_EQ(gotEnd, end);
  ASSERT_EQ(dst->GetMediaTime(&mediaStart, &mediaEnd), S_OK);
  EXPECT_EQ(mediaStart, 7);
  EXPECT_EQ(dst->IsSyncPoint(), S_OK);
  // Preroll was never set on the source, so the copy reports S_FALSE for it.
  EXPECT_EQ(dst->IsPreroll(), S_FALSE);
  EXPECT_EQ(dst->IsDiscontinuity(), S_OK);

  // A frame cut short is dropped, not read past its end.
  src->SetActualDataLength(640 * 480 * 2 - 1);
  // One byte short of a full frame: Transform returns S_FALSE and reads no further.
  EXPECT_EQ(converter.Transform(src.get(), dst.get()), S_FALSE);
}

// ---- the renderer ----

struct Rendering {
  // listener and clock are declared before renderer, so they are built first and destroyed after
  // it; the renderer holds pointers to both.
  Listener listener;
  enginefakes::VirtualClock clock;
  std::unique_ptr<CVideoCaptureRender> renderer;
  std::unique_ptr<Samples> samples;
  int w, h;

  Rendering(int width, int height, int fps = 25) : w(width), h(height) {
    // The renderer gets the virtual clock, so tests move its time only through Advance.
    renderer = std::make_unique<CVideoCaptureRender>(0, &listener, fps, &clock);
    MediaType mt;
    MakeRgbMediaType(&mt, w, h, 24);
    renderer->SetMediaType(mt);
    // Asking for the input's own size means pictures need no fitting.
    renderer->SetWantedSize(w, h);
    samples = std::make_unique<Samples>(static_cast<long>(w) * h * 3);
  }
  // Renders a picture; start < 0 leaves it untimed.
  HRESULT Render(std::vector<uint8_t> picture, REFERENCE_TIME start = -1) {
    // An empty picture becomes an all-black one of the right size, for tests that only count or
    // time pictures.
    if (picture.empty()) picture.assign(static_cast<size_t>(w) * h * 3, 0);
    SampleRef s = samples->Make(picture);
    // A timed picture is given an end one unit after its start.
    if (start >= 0) {
      REFERENCE_TIME end = start + 1;
      s->SetTime(&start, &end);
    }
    // Calls the render step directly, with no graph or streaming thread, so the listener has the
    // result when this returns.
    return renderer->DoRenderSample(s.get());
  }
};

TEST(CameraRenderer, TurnsPicturesUprightAndMirrorsThemUnlessTheSwitchIsOn) {
  // Pixels by letter; pictures in memory order, bottom row first.
  auto picture = [](const std::string& letters) {
    std::vector<uint8_t> p;
    for (char c : letters) {
      const auto v = static_cast<uint8_t>(c);
      p.insert(p.end(), {v, static_cast<uint8_t>(v + 100), static_cast<uint8_t>(v + 50)});
    }
    return p;
  };
  struct Case {
    const char* name;
    int w, h;
    bool mirror;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2x2, switch off: half a turn", 2, 2, false, "ABCD", "DCBA"},
      {"2x2, switch on: rows swapped", 2, 2, true, "ABCD", "CDAB"},
      {"2x3, switch off: the middle row reversed", 2, 3, false, "ABCDEF", "FEDCBA"},
      {"2x3, switch on: the middle row kept", 2, 3, true, "ABCDEF", "EFCDAB"},
      {"3x1, switch off", 3, 1, false, "ABC", "CBA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh renderer and listener for each case, so exactly one video picture is expected.
    Rendering r(c.w, c.h);
    r.listener.mirror = c.mirror;
    ASSERT_EQ(r.Render(picture(c.in), 0), S_OK);
    const auto video = r.listener.Frames("video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].bytes, picture(c.want));
  }
}

TEST(CameraRenderer, StampsUntimedPicturesByTheClock) {
  Rendering r(2, 2);
  // Untimed, at clock time 0.
  ASSERT_EQ(r.Render({}), S_OK);
  r.clock.Advance(40);
  ASSERT_EQ(r.Render({}), S_OK);
  const auto video = r.listener.Frames("video");
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0].start, 0);
  EXPECT_EQ(video[0].end, 0);  // 1 in 100 ns units
  // The clock's advance of 40 appears unchanged in the stamp. That is the unit the listener gets
  // for timed samples too, where 400000 in 100 ns becomes 40.
  EXPECT_EQ(video[1].start, 40);
}

TEST(CameraRenderer, HoldsBackACameraFasterThanAskedOverFiveSeconds) {
  struct Case {
    const char* name;
    int fps;
    // Whether the camera counts as faster than asked depends only on how many pictures fall in the
    // first five-second window.
    int framesInFirstWindow;  // spread over 5 s, then one more at 5 s that closes the window
    bool throttled;
    REFERENCE_TIME dropGap, passGap;  // from the last picture delivered
  };
  const Case cases[] = {
      {"25 asked, 31 a second", 25, 155, true, 300000, 333333},
      {"25 asked, 30 a second", 25, 150, false, 300000, 333333},
      {"a rate below 1 counts as 1", -5, 40, true, 1666665, 1666666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rendering r(2, 2, c.fps);
    for (int i = 0; i < c.framesInFirstWindow; ++i) {
      // Spreads the pictures evenly over the window. For 155 that is 5000 / 155 = 32 per step, so
      // they span 154 × 32 = 4928. Their times, i × 10, stay close together.
      r.clock.Advance(i == 0 ? 0 : 5000 / c.framesInFirstWindow);
      ASSERT_EQ(r.Render({}, int64_t{i} * 10), S_OK);
    }
    r.clock.Advance(5000);
    // This picture closes the window; its result is not checked.
    r.Render({}, 0);
    const REFERENCE_TIME at = 100000000;  // far from every picture before
    // Only pictures delivered after the window count. Throttled, the picture at dropGap is held
    // back and 2 arrive; otherwise all 3 arrive.
    const size_t before = r.listener.Count("video");
    ASSERT_EQ(r.Render({}, at), S_OK);
    ASSERT_EQ(r.Render({}, at + c.dropGap), S_OK);
    ASSERT_EQ(r.Render({}, at + c.passGap), S_OK);
    EXPECT_EQ(r.listener.Count("video") - before, c.throttled ? 2u : 3u);
  }
}

TEST(CameraRenderer, ReportsTheRawPictureThenTheFittedOneInMilliseconds) {
  Rendering same(4, 2);
  // A 4x2 picture of byte 9, timed so the millisecond conversion can be checked.
  SampleRef s = same.samples->Make(std::vector<uint8_t>(4 * 2 * 3, 9));
  REFERENCE_TIME start = 400000, end = 733333;
  s->SetTime(&start, &end);
  ASSERT_EQ(same.renderer->DoRenderSample(s.get()), S_OK);
  auto raw = same.listener.Frames("raw");
  auto video = same.listener.Frames("video");
  ASSERT_EQ(raw.size(), 1u);
  ASSERT_EQ(video.size(), 1u);
  // 400000 in 100 ns units becomes 40 ms and 733333 becomes 73, so the division truncates.
  EXPECT_EQ(raw[0].start, 40);
  EXPECT_EQ(raw[0].end, 73);
  EXPECT_EQ(video[0].start, 40);
  // At the wanted size the listener is handed the sample's own buffer, with no copy.
  EXPECT_EQ(video[0].data, s->GetPointer());  // the wanted size: the sample's own picture
  // 4 × 2 × 3 bytes.
  EXPECT_EQ(video[0].bytes.size(), 24u);

  // A 16x8 picture fitted into 40x20. The expected bytes come from running ScaleToFit on the raw
  // picture, so the renderer's fitting must match that function exactly.
  Rendering other(16, 8);
  ASSERT_TRUE(other.renderer->SetWantedSize(40, 20));
  std::vector<uint8_t> picture(16 * 8 * 3);
  // i × 7 wraps modulo 256, giving varied bytes, so a wrong sampling position shows up.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(other.Render(picture, 0), S_OK);
  raw = other.listener.Frames("raw");
  video = other.listener.Frames("video");
  ASSERT_EQ(video.size(), 1u);
  std::vector<uint8_t> fitted(40 * 20 * 3);
  ScaleToFit(raw[0].bytes.data(), 16, 8, fitted.data(), 40, 20);
  EXPECT_EQ(video[0].bytes, fitted);
  // No size to fit into: refused, the one before kept.
  EXPECT_FALSE(other.renderer->SetWantedSize(0, 20));
  EXPECT_FALSE(other.renderer->SetWantedSize(70000, 70000));
  // A later picture still comes out at 40x20, the size set before the refused calls.
  ASSERT_EQ(other.Render(picture, 10000000), S_OK);
  EXPECT_EQ(other.listener.Frames("video").back().bytes.size(), 40u * 20 * 3);
}

TEST(RgbMediaType, DescribesPackedRgbAndTheRendererTakesOnlyBottomUpRgb24) {
  MediaType mt;
  // Zero width and negative height are both rejected.
  EXPECT_EQ(MakeRgbMediaType(&mt, 0, 480, 24), E_FAIL);
  EXPECT_EQ(MakeRgbMediaType(&mt, 640, -1, 24), E_FAIL);
  ASSERT_EQ(MakeRgbMediaType(&mt, 640, 480, 24), S_OK);
  EXPECT_EQ(mt.majortype, MajorType::Video);
  EXPECT_EQ(mt.subtype, SubType::RGB24);
  EXPECT_EQ(mt.formattype, FormatType::VideoInfo);
  EXPECT_TRUE(mt.bFixedSizeSamples);
  EXPECT_FALSE(mt.bTemporalCompression);
  // 640 × 480 × 3 bytes.
  EXPECT_EQ(mt.lSampleSize, 921600u);
  ASSERT_EQ(mt.format.size(), sizeof(VIDEOINFO));
  const auto* info = reinterpret_cast<const VIDEOINFO*>(mt.format.data());
  // 921600 bytes × 8 bits × 30 frames a second. 333333 is the matching frame time in 100 ns units.
  EXPECT_EQ(info->dwBitRate, 221184000u);
  EXPECT_EQ(info->AvgTimePerFrame, 333333);
  EXPECT_EQ(info->bmiHeader.biSize, 40u);
  EXPECT_EQ(info->bmiHeader.biPlanes, 1);
  EXPECT_EQ(info->bmiHeader.biSizeImage, 921600u);

  // 16 bits maps to the 555 layout, and a depth with no packed RGB form, such as 12, gives None.
  const std::pair<int, SubType> depths[] = {
      {1, SubType::RGB1},   {4, SubType::RGB4},   {8, SubType::RGB8}, {16, SubType::RGB555},
      {24, SubType::RGB24}, {32, SubType::RGB32}, {12, SubType::None}};
  for (auto [bits, subtype] : depths) EXPECT_EQ(RgbSubtypeForDepth(bits), subtype) << bits;

  Listener listener;
  // Constructed without a clock, which CheckMediaType does not need.
  CVideoCaptureRender renderer(0, &listener, 25);
  EXPECT_EQ(renderer.CheckMediaType(mt), S_OK);
  // A top-down RGB24 picture is invalid, while any other subtype is refused as unexpected.
  EXPECT_EQ(renderer.CheckMediaType(Video(SubType::RGB24, 640, -480)), E_INVALIDARG);
  EXPECT_EQ(renderer.CheckMediaType(Video(SubType::RGB32, 640, 480)), E_UNEXPECTED);
  EXPECT_EQ(renderer.CheckMediaType(Video(SubType::YUY2, 640, 480)), E_UNEXPECTED);
}

// ---- the camera capture over synthetic cameras ----

struct CaptureReleaser {
  // A capture is freed by Release, not delete. Resetting a CapturePtr therefore releases it, as
  // the release test does while pictures stream.
  void operator()(IVideoCapture* c) const { c->Release(); }
};
using CapturePtr = std::unique_ptr<IVideoCapture, CaptureReleaser>;

struct Made {
  CapturePtr capture;
  bool ok = false;
  std::string error;
};

// Width, height and rate go to Create by address, and ok and error are filled by it. On failure
// capture holds null.
Made Make(Listener* listener, const char* name, int nameId, int nameSum, int w = 64, int h = 48,
          int fps = 30) {
  Made m;
  m.capture.reset(
      CVideoCapture::Create(listener, 0, name, nameId, nameSum, &w, &h, &fps, &m.ok, &m.error));
  return m;
}

// Matched exactly against reports. kCreateErr is the suffix every build failure appends to its
// stage's message in error.
constexpr char kCountNotice[] =
    "VideoCapture find the sum of devices with same name is different from the sum passed in";
constexpr char kCreateErr[] = "HD videocapture create err";

// Options with only the mode list set, every other option at its default.
SyntheticCamera::Options Modes(std::vector<SyntheticCamera::Mode> modes) {
  SyntheticCamera::Options o;
  o.modes = std::move(modes);
  return o;
}

class CameraCapture : public testing::Test {
 protected:
  // Hiding system devices means only the synthetic cameras registered by Add are enumerated.
  void SetUp() override { TestDevices::HideSystemDevices(true); }
  void TearDown() override {
    // Clearing the registered cameras and the factory hook keeps one test's setup from reaching
    // the next.
    TestDevices::Clear();
    SetFilterFactoryHookForTests(nullptr);
  }
  // Registers a synthetic camera whose binding is recorded as its position.
  void Add(const std::wstring& name, const SyntheticCamera::Options& options = {}) {
    // Wraps the moniker's bind so that bound_ records which registered camera Create bound before
    // the real bind runs. bound_ stays -1 if none is bound.
    DeviceMoniker m = SyntheticCamera::Moniker(name, options);
    // Positions count up from 0 in registration order for the whole test. TestDevices::Clear does
    // not reset them.
    const int position = registered_++;
    auto bind = m.bind;
    m.bind = [this, position, bind](std::shared_ptr<BaseFilter>* out) {
      bound_ = position;
      return bind(out);
    };
    TestDevices::Add(DeviceCategory::VideoInput, m);
  }
  // Runs the camera until a picture arrived; that picture (top-down B, G, R).
  Listener::Frame FirstPicture(Listener& listener, IVideoCapture* capture) {
    // Waits up to five seconds for a video picture. On timeout it returns an empty Frame, so the
    // caller's size check fails instead of indexing nothing.
    EXPECT_TRUE(capture->Run());
    EXPECT_TRUE(listener.WaitFor([&] { return listener.Count("video") > 0; }));
    EXPECT_TRUE(capture->Stop());
    auto video = listener.Frames("video");
    return video.empty() ? Listener::Frame{} : video.front();
  }
  int registered_ = 0;
  std::atomic<int> bound_{-1};
};

TEST_F(CameraCapture, OpensTheNthCameraOfItsWholeName) {
  Add(L"Integrated Camera A");
  Add(L"Integrated Camera B");
  Add(L"Twin");
  Add(L"Twin");
  Add(L"Kamera™ HD");
  struct Case {
    const char* name;
    int nameId, nameSum;
    int bound;  // -1: none
    bool notice;
  };
  const Case cases[] = {
      // Names sharing their first 15 characters are different cameras.
      {"Integrated Camera B", 0, 1, 1, false},
      {"Twin", 1, 2, 3, false},
      {"Twin", 0, 1, 2, true},
      {"Twin", 2, 2, -1, true},
      // A character code page 936 has no place for stays itself.
      {"Kamera™ HD", 0, 1, 4, false},
      // No name: every camera; a null name: none.
      {"", 3, 5, 3, false},
      {nullptr, 0, 0, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.name ? c.name : "(null)") << " " << c.nameId << "/" << c.nameSum);
    Listener listener;
    // Reset per case, so a case that binds nothing reads -1.
    bound_ = -1;
    Made m = Make(&listener, c.name, c.nameId, c.nameSum);
    EXPECT_EQ(bound_, c.bound);
    EXPECT_EQ(m.ok, c.bound >= 0);
    EXPECT_EQ(m.capture != nullptr, c.bound >= 0);
    if (c.bound < 0) {
      EXPECT_EQ(m.error, std::string("Dorvex VideoCapture Filter build err") + kCreateErr);
    }
    const auto notice = std::vector<std::pair<int, std::string>>{{1, kCountNotice}};
    // Reports must be exactly the one count notice, of kind 1, or nothing at all.
    EXPECT_EQ(listener.Reports(), c.notice ? notice : decltype(notice){});
  }
}

TEST_F(CameraCapture, TakesTheRequestOrElseTheOfferedFormatOfTheClosestArea) {
  // This camera refuses any size outside its three listed modes.
  Add(L"Fixed", Modes({{SubType::YUY2, 640, 480, 30},
                       {SubType::YUY2, 1280, 720, 30},
                       {SubType::YUY2, 1920, 1080, 30}}));
  SyntheticCamera::Options any = Modes({{SubType::YUY2, 640, 480, 30}});
  any.refuseUnlisted = false;
  Add(L"Any size", any);
  struct Case {
    const char* name;
    int w, h;
    int rawW, rawH;  // 0: the camera cannot be built
  };
  // 1000x700 has area 700000. Of the listed formats, 1280x720 (921600) is closest; 640x480
  // (307200) is further off.
  const Case cases[] = {
      {"Fixed", 640, 480, 640, 480},
      {"Fixed", 1000, 700, 1280, 720},
      // Width 1280 and height 1080 are chosen apart; no format has that area.
      {"Fixed", 800, 1000, 0, 0},
      {"Any size", 1000, 700, 1000, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.w << "x" << c.h);
    Listener listener;
    Made m = Make(&listener, c.name, 0, 1, c.w, c.h);
    if (c.rawW == 0) {
      EXPECT_FALSE(m.ok);
      EXPECT_EQ(m.error, std::string("Dorvex VideoCapture set video format err") + kCreateErr);
      continue;
    }
    ASSERT_TRUE(m.ok) << m.error;
    const Listener::Frame video = FirstPicture(listener, m.capture.get());
    const auto raw = listener.Frames("raw");
    ASSERT_FALSE(raw.empty());
    // The raw picture keeps the camera's format size, 3 bytes a pixel.
    EXPECT_EQ(raw[0].bytes.size(), size_t(c.rawW) * c.rawH * 3);
    EXPECT_EQ(video.bytes.size(), size_t(c.w) * c.h * 3);  // always the size asked for
  }
}

TEST_F(CameraCapture, EachFormatTakesItsConverterAndArrivesUpright) {
  // The default quadrants: red, green over blue, yellow.
  struct Case {
    const char* name;
    SubType subtype;
    std::array<Bgr, 4> want;  // top-left, top-right, bottom-left, bottom-right
    int tolerance;
  };
  // Each quadrant is checked with the given tolerance in every byte; only the system converter's
  // case allows any slack.
  const Case cases[] = {
      // The engine's converter: limited range in doubles for YUY2, full range for YV12.
      {"YUY2", SubType::YUY2, {{{0, 0, 254}, {0, 255, 0}, {255, 0, 0}, {0, 255, 254}}}, 0},
      {"YV12", SubType::YV12, {{{13, 15, 238}, {13, 239, 13}, {239, 16, 15}, {11, 237, 235}}}, 0},
      // The system converter (libswscale, limited range).
      {"NV12", SubType::NV12, {{{0, 0, 254}, {0, 255, 0}, {255, 0, 0}, {0, 255, 254}}}, 4},
      // Straight to the renderer.
      {"RGB24", SubType::RGB24, {{{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty registry, so "Camera" names just the one device added below.
    TestDevices::Clear();
    TestDevices::HideSystemDevices(true);
    Add(L"Camera", Modes({{c.subtype, 64, 48, 30}}));
    Listener listener;
    Made m = Make(&listener, "Camera", 0, 1);
    ASSERT_TRUE(m.ok) << m.error;
    const Listener::Frame picture = FirstPicture(listener, m.capture.get());
    ASSERT_EQ(picture.bytes.size(), 64u * 48 * 3);
    // Centres of the four quadrants of a 64x48 picture. The picture is top-down, so y 12 is the
    // top half.
    const int at[4][2] = {{16, 12}, {48, 12}, {16, 36}, {48, 36}};
    for (int q = 0; q < 4; ++q) {
      const Bgr got = PixelAt(picture.bytes, 64, at[q][0], at[q][1]);
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(got[k], c.want[q][k], c.tolerance) << "quadrant " << q << " byte " << k;
      }
    }
  }

  // MJPEG goes to the system converter too; a palette picture nothing here can take.
  const std::pair<SubType, bool> others[] = {{SubType::MJPG, true}, {SubType::RGB8, false}};
  // MJPEG builds and connects; the palette format fails at connection with its own message.
  for (auto [subtype, connects] : others) {
    SCOPED_TRACE(static_cast<int>(subtype));
    TestDevices::Clear();
    TestDevices::HideSystemDevices(true);
    Add(L"Camera", Modes({{subtype, 64, 48, 30}}));
    Listener listener;
    Made m = Make(&listener, "Camera", 0, 1);
    EXPECT_EQ(m.ok, connects);
    if (!connects) {
      EXPECT_EQ(
          m.error,
          std::string("Dorvex VideoCapture videocapturefilter and videorenderfilter connect err") +
              kCreateErr);
    }
  }
}

TEST_F(CameraCapture, ReportsARunThatFailsAndACameraThatStops) {
  SyntheticCamera::Options broken;
  // A camera whose run fails: Run returns false and sends one report of kind 0 with the error's
  // code and text.
  broken.failRun = true;
  Add(L"Broken", broken);
  SyntheticCamera::Options stopping;
  stopping.modes = {{SubType::YUY2, 64, 48, 100}};
  // Delivers three pictures, then stops on its own. That stop is reported as kind 0.
  stopping.abortAfter = 3;
  Add(L"Stopping", stopping);

  Listener listener;
  Made m = Make(&listener, "Broken", 0, 1);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_FALSE(m.capture->Run());
  EXPECT_EQ(listener.Reports(),
            (std::vector<std::pair<int, std::string>>{
                {0, "Run Error, return code -2147467259, Unspecified error."}}));

  Listener second;
  Made n = Make(&second, "Stopping", 0, 1);
  ASSERT_TRUE(n.ok) << n.error;
  ASSERT_TRUE(n.capture->Run());
  ASSERT_TRUE(second.WaitFor([&] { return !second.Reports().empty(); }));
  EXPECT_EQ(second.Reports(),
            (std::vector<std::pair<int, std::string>>{{0, "DShowApplication Error"}}));
  EXPECT_EQ(second.Count("video"), 3u);
  // Stop still succeeds after the camera has stopped by itself.
  EXPECT_TRUE(n.capture->Stop());
  // It runs again after a stop.
  second.Clear();
  ASSERT_TRUE(n.capture->Run());
  ASSERT_TRUE(second.WaitFor([&] { return !second.Reports().empty(); }));
  EXPECT_EQ(second.Count("video"), 3u);
}

TEST_F(CameraCapture, ReleaseEndsEveryCallbackAndUntimedPicturesGetTheClocksTimes) {
  SyntheticCamera::Options untimed;
  untimed.modes = {{SubType::YUY2, 64, 48, 200}};
  // Without time stamps, the renderer stamps pictures by its clock.
  untimed.timestamps = false;
  Add(L"Fast", untimed);
  Listener listener;
  Made m = Make(&listener, "Fast", 0, 1);
  ASSERT_TRUE(m.ok) << m.error;
  ASSERT_TRUE(m.capture->Run());
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count("video") >= 10; }));
  m.capture.reset();  // Release, while pictures stream
  // From here on, any callback marks the listener late. The pause gives a stray callback time to
  // arrive.
  listener.Released();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(listener.Late());
  const auto video = listener.Frames("video");
  // The first clock stamp is 0, and later stamps never go backwards.
  EXPECT_EQ(video.front().start, 0);
  for (size_t i = 1; i < video.size(); ++i) EXPECT_GE(video[i].start, video[i - 1].start);

  // The system converter cannot be made.
  SetFilterFactoryHookForTests([](const GUID&, std::shared_ptr<BaseFilter>*) { return E_FAIL; });
  Made none = Make(&listener, "Fast", 0, 1);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.capture, nullptr);
  EXPECT_EQ(none.error, std::string("CreatedefaultColorSpaceConverter error") + kCreateErr);
}

// ---- behind the manager ----

TEST_F(CameraCapture, BehindTheManagerPicturesReachTheEncoderAndAStopIsReported) {
  SyntheticCamera::Options stopping;
  stopping.modes = {{SubType::YUY2, 320, 240, 100}};
  stopping.abortAfter = 5;
  Add(L"Cam A", stopping);
  enginefakes::FakeWorld world;
  EngineFactory factory = world.Factory();
  // The real camera capture runs behind the manager, while the rest of the world stays fake.
  factory.camera = &CVideoCapture::Create;
  enginefakes::FakeNotify notify;
  // The manager is freed by Release, not delete.
  struct Releaser {
    void operator()(RtmpManager* m) const { m->Release(); }
  };
  std::unique_ptr<RtmpManager, Releaser> m(new RtmpManager(&notify, factory, &world.clock));
  m->SetSource(kSourceCamera, 0, nullptr, 25, 29, 29, 50);
  ASSERT_TRUE(m->Start());
  // The last two statuses expected once the camera stops by itself.
  const std::vector<std::pair<int, std::string>> tail{{2, "DShowApplication Error"},
                                                      {2, "Video.Capture.Error"}};
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<std::pair<int, std::string>> got;
  // Polls until the newest two statuses match the tail, or five seconds pass.
  while (std::chrono::steady_clock::now() < deadline) {
    got = notify.Statuses();
    if (got.size() >= 2 && std::equal(tail.begin(), tail.end(), got.end() - 2)) break;
    std::this_thread::sleep_for(5ms);
  }
  // At least three statuses: the start success status comes just before the tail.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3], (std::pair<int, std::string>{0, "Start.Video.Capture.Suc"}));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.end() - 2));
  const auto pictures = world.streamer()->Pushes(enginefakes::Push::kVideo);
  // Exactly the five pictures the camera sends before it stops.
  ASSERT_EQ(pictures.size(), 5u);
  // The camera gives 320x240, but each push is 640 × 480 × 3 bytes.
  for (const auto& p : pictures) EXPECT_EQ(p.size, 640 * 480 * 3);  // the manager's output size
  // Stop still succeeds after the capture error has been reported.
  EXPECT_TRUE(m->Stop());
}

}  // namespace
