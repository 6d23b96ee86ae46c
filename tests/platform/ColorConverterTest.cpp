// The system colour converter, made by class id: every input form arrives as upright RGB24 with
// packed bottom-up rows, connected through the graph as a camera graph connects it.
#include "platform/mediagraph/ColorConverter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "platform/mediagraph/BaseRenderer.h"
#include "platform/mediagraph/ClassFactory.h"
#include "platform/mediagraph/FilterGraph.h"
#include "platform/mediagraph/SourceStream.h"

using namespace mediagraph;
using namespace std::chrono_literals;

namespace {

// Delivers one picture, then ends the stream.
class OnePicture : public BaseFilter {
 public:
  // Offers exactly one media type, its owner's, and accepts no other.
  class Pin : public SourceStream {
   public:
    explicit Pin(OnePicture* f) : SourceStream(f, L"Out"), owner_(f) {}
    HRESULT CheckMediaType(const MediaType& mt) override {
      return mt == owner_->type ? S_OK : E_INVALIDARG;
    }
    HRESULT GetMediaType(int pos, MediaType* mt) override {
      // Position 0 is the only type; a negative position is an error and a higher one means the
      // list has ended.
      if (pos != 0) return pos < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
      *mt = owner_->type;
      return S_OK;
    }
    HRESULT DecideBufferSize(MemAllocator* a, AllocatorProperties*) override {
      AllocatorProperties actual;
      // One buffer exactly the size of the picture, 1-byte alignment, no prefix, in the
      // allocator-properties field order (count, size, alignment, prefix).
      return a->SetProperties({1, static_cast<long>(owner_->bytes.size()), 1, 0}, &actual);
    }

   protected:
    HRESULT FillBuffer(MediaSample* s) override {
      // The second call returns S_FALSE, which ends the stream, so the graph raises EC_COMPLETE
      // after one sample.
      if (sent_) return S_FALSE;
      sent_ = true;
      std::copy(owner_->bytes.begin(), owner_->bytes.end(), s->GetPointer());
      s->SetActualDataLength(static_cast<long>(owner_->bytes.size()));
      // In 100 ns units: 40 ms to about 73.3 ms, one frame of 333333 units (1/30 s), matching
      // Video's frame length. The test expects these times to reach the sink unchanged.
      REFERENCE_TIME start = 400000, end = 733333;
      s->SetTime(&start, &end);
      return S_OK;
    }

   private:
    OnePicture* owner_;
    bool sent_ = false;
  };
  OnePicture(MediaType t, std::vector<uint8_t> b)
      : BaseFilter(GUID_NULL, L"src"), type(std::move(t)), bytes(std::move(b)), pin(this) {}
  // Stops the filter before its pin and buffers are destroyed.
  ~OnePicture() override { Stop(); }
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
  MediaType type;
  std::vector<uint8_t> bytes;
  Pin pin;
};

// Takes bottom-up RGB24 only, as the camera renderer does.
class Rgb24Sink : public BaseRenderer {
 public:
  Rgb24Sink() : BaseRenderer(GUID_NULL, L"sink") {}
  ~Rgb24Sink() override { Stop(); }
  HRESULT CheckMediaType(const MediaType& mt) override {
    const BITMAPINFOHEADER* h = mt.VideoHeader();
    // A positive height means bottom-up rows, so any other subtype, and top-down RGB24, can reach
    // this sink only through the converter.
    return mt.subtype == SubType::RGB24 && h && h->biHeight > 0 ? S_OK : E_INVALIDARG;
  }
  HRESULT DoRenderSample(MediaSample* s) override {
    // Samples arrive on the streaming thread while the test reads from its own, hence the lock.
    std::lock_guard lock(mu);
    picture.assign(s->GetPointer(), s->GetPointer() + s->GetActualDataLength());
    s->GetTime(&start, &end);
    return S_OK;
  }
  std::mutex mu;
  std::vector<uint8_t> picture;
  REFERENCE_TIME start = 0, end = 0;
};

MediaType Video(SubType subtype, int w, int h) {
  BITMAPINFOHEADER hdr{};
  // 40 is the size of BITMAPINFOHEADER.
  hdr.biSize = 40;
  hdr.biWidth = w;
  hdr.biHeight = h;
  hdr.biBitCount = static_cast<WORD>(BitsPerPixel(subtype));
  hdr.biSizeImage = 0;
  return MakeVideoMediaType(subtype, hdr, 333333);
}

// Rows of a 4x2 picture whose top row is white and bottom row black.
std::vector<uint8_t> Picture(SubType s) {
  // Limited-range luma, 16 for black and 235 for white; 128 gives no colour.
  constexpr uint8_t W = 235, B = 16, N = 128;  // limited-range luma, neutral chroma
  switch (s) {
    case SubType::YUY2:
      // YUY2 packs two pixels in four bytes (Y U Y V): 8 bytes for a row of 4, 16 for the picture.
      return {W, N, W, N, W, N, W, N, B, N, B, N, B, N, B, N};
    case SubType::UYVY:
      return {N, W, N, W, N, W, N, W, N, B, N, B, N, B, N, B};
    case SubType::I420:
    case SubType::YV12:
      // 8 luma bytes followed by two 2x1 chroma planes. Both planes hold 128, so it makes no
      // difference whether U or V comes first.
      return {W, W, W, W, B, B, B, B, N, N, N, N};
    case SubType::NV12:
      // The same bytes as I420: here the last four are interleaved chroma pairs, all still 128.
      return {W, W, W, W, B, B, B, B, N, N, N, N};
    case SubType::RGB32:  // bottom-up: the black row first
      return {0,   0,   0,   0, 0,   0,   0,   0, 0,   0,   0,   0, 0,   0,   0,   0,
              255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0};
    case SubType::RGB565:  // bottom-up
      // Two bytes per pixel: zero for black, all ones for white.
      return {0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255};
    case SubType::RGB24:  // top-down (negative height): the white row first
      return {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
              0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0};
    default:
      // Other subtypes return nothing, which the test's empty-bytes assertion catches.
      return {};
  }
}

// A 16x16 JPEG, top half white and bottom half black.
std::vector<uint8_t> Jpeg() {
  // Encodes the picture with FFmpeg's MJPEG encoder; any failure returns an empty vector, which
  // the test rejects.
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return {};
  AvCodecContextPtr enc(avcodec_alloc_context3(codec));
  enc->width = 16;
  enc->height = 16;
  // Full-range YUV, so the luma below uses 255 and 0 rather than 235 and 16.
  enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
  enc->time_base = {1, 25};
  if (avcodec_open2(enc.get(), codec, nullptr) < 0) return {};
  AvFramePtr frame(av_frame_alloc());
  frame->format = enc->pix_fmt;
  frame->width = 16;
  frame->height = 16;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
  for (int y = 0; y < 16; ++y) {
    // Rows are addressed through linesize because the allocated lines may be wider than 16 bytes.
    for (int x = 0; x < 16; ++x) frame->data[0][y * frame->linesize[0] + x] = y < 8 ? 255 : 0;
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < 8; ++y) {
      // The 4:2:0 chroma planes are 8x8 for a 16x16 picture, filled with neutral 128.
      for (int x = 0; x < 8; ++x) frame->data[p][y * frame->linesize[p] + x] = 128;
    }
  }
  AvPacketPtr packet(av_packet_alloc());
  if (avcodec_send_frame(enc.get(), frame.get()) < 0) return {};
  if (avcodec_receive_packet(enc.get(), packet.get()) < 0) return {};
  return std::vector<uint8_t>(packet->data, packet->data + packet->size);
}

TEST(ColorConverter, EveryInputFormArrivesUprightAsBottomUpRgb24) {
  struct Case {
    const char* name;
    SubType subtype;
    int w, h;
  };
  const Case cases[] = {
      {"YUY2", SubType::YUY2, 4, 2},
      {"UYVY", SubType::UYVY, 4, 2},
      {"I420", SubType::I420, 4, 2},
      {"YV12", SubType::YV12, 4, 2},
      {"NV12", SubType::NV12, 4, 2},
      {"RGB32 bottom-up", SubType::RGB32, 4, 2},
      {"RGB565 bottom-up", SubType::RGB565, 4, 2},
      {"RGB24 top-down", SubType::RGB24, 4, -2},
      {"MJPG", SubType::MJPG, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.subtype == SubType::MJPG ? Jpeg() : Picture(c.subtype);
    ASSERT_FALSE(bytes.empty());
    // Each case builds a source, the converter and the sink, and RenderStream connects them, so
    // the converter has to accept the input and offer bottom-up RGB24.
    auto source = std::make_shared<OnePicture>(Video(c.subtype, c.w, c.h), bytes);
    auto sink = std::make_shared<Rgb24Sink>();
    std::shared_ptr<BaseFilter> converter;
    ASSERT_EQ(CreateFilterByClassId(CLSID_ColorSpaceConverter, &converter), S_OK);
    FilterGraph graph;
    graph.AddFilter(source, L"src");
    graph.AddFilter(converter, L"ColorSpaceConverter");
    graph.AddFilter(sink, L"sink");
    ASSERT_EQ(graph.RenderStream(nullptr, source.get(), sink.get()), S_OK);
    ASSERT_EQ(graph.Run(), S_OK);
    long code = 0;
    intptr_t p1, p2;
    // Waits up to 5000 ms for the end-of-stream event that follows the single sample.
    ASSERT_EQ(graph.GetEvent(&code, &p1, &p2, 5000), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    graph.Stop();

    std::lock_guard lock(sink->mu);
    // Three bytes per pixel: 12 per row and 24 in all for the 4x2 cases, 48 per row and 768 in all
    // for the 16x16 JPEG. abs turns the top-down case's -2 into two rows.
    const int w = c.w, h = std::abs(c.h), row = w * 3;
    ASSERT_EQ(sink->picture.size(), static_cast<size_t>(row * h));
    EXPECT_EQ(sink->start, 400000);  // times pass through
    EXPECT_EQ(sink->end, 733333);
    // Bottom-up: the first row in memory is the picture's bottom (black), the last its top.
    for (int x = 0; x < row; ++x) {
      // The limits allow for the limited-range-to-RGB conversion and JPEG loss: black must land
      // below 30 and white above 225.
      EXPECT_LT(sink->picture[x], 30) << x;
      EXPECT_GT(sink->picture[static_cast<size_t>(row * (h - 1) + x)], 225) << x;
    }
  }
}

TEST(ColorConverter, FactoryMakesOnlyKnownClassesAndTestsCanForceAFailure) {
  std::shared_ptr<BaseFilter> f;
  ASSERT_EQ(CreateFilterByClassId(CLSID_ColorSpaceConverter, &f), S_OK);
  EXPECT_EQ(f->GetClassID(), CLSID_ColorSpaceConverter);
  // Its output types follow the input: none before the input is connected.
  MediaType mt;
  // Output types depend on the input, so before the input is connected position 0 gives
  // E_UNEXPECTED.
  EXPECT_EQ(static_cast<ColorConverter*>(f.get())->GetMediaType(0, &mt), E_UNEXPECTED);
  EXPECT_EQ(CreateFilterByClassId(CLSID_DSoundRender, &f), REGDB_E_CLASSNOTREG);
  // An unregistered class id also clears the output pointer.
  EXPECT_EQ(f, nullptr);
  // While the hook is installed, every creation returns its result; clearing the hook restores
  // normal creation.
  SetFilterFactoryHookForTests([](const GUID&, std::shared_ptr<BaseFilter>*) { return E_FAIL; });
  EXPECT_EQ(CreateFilterByClassId(CLSID_ColorSpaceConverter, &f), E_FAIL);
  SetFilterFactoryHookForTests(nullptr);
  EXPECT_EQ(CreateFilterByClassId(CLSID_ColorSpaceConverter, &f), S_OK);
}

}  // namespace
