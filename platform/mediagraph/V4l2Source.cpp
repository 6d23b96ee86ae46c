// The V4L2 camera source: formats, format setting, mmap streaming and frame copying.
#include "platform/mediagraph/V4l2Source.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <system_error>

#include "platform/log/PlatformLog.h"
#include "platform/mediagraph/FilterGraph.h"
#include "platform/mediagraph/SourceStream.h"
#include "platform/text/TextEncoding.h"

namespace mediagraph {
namespace {

// How many formats and frame sizes a node may list before the rest are ignored (a driver that
// never says "no more" cannot hang the enumeration).
constexpr unsigned kMaxEnumerated = 64;
// Frame sizes offered for a node that gives a range instead of a list.
constexpr struct {
  int w, h;
} kStandardSizes[] = {{160, 120},   {320, 240},   {352, 288},   {640, 360},   {640, 480},
                      {800, 600},   {960, 540},   {1024, 768},  {1280, 720},  {1280, 960},
                      {1280, 1024}, {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
// The frame time of a node that does not say: 30 pictures a second.
constexpr REFERENCE_TIME kDefaultFrameTime = 333333;
// Frames the driver marks this way carry no usable picture.
constexpr uint32_t kUnusableFrame = V4L2_BUF_FLAG_ERROR;

struct PixelFormat {
  uint32_t fourcc;
  SubType subtype;
  bool topDown;  // RGB rows come top-down: the type's height is negated
  bool swapRedBlue;
};

constexpr PixelFormat kPixelFormats[] = {
    {V4L2_PIX_FMT_YUYV, SubType::YUY2, false, false},
    {V4L2_PIX_FMT_UYVY, SubType::UYVY, false, false},
    {V4L2_PIX_FMT_YVU420, SubType::YV12, false, false},
    {V4L2_PIX_FMT_YUV420, SubType::I420, false, false},
    {V4L2_PIX_FMT_NV12, SubType::NV12, false, false},
    {V4L2_PIX_FMT_MJPEG, SubType::MJPG, false, false},
    {V4L2_PIX_FMT_JPEG, SubType::MJPG, false, false},
    {V4L2_PIX_FMT_BGR24, SubType::RGB24, true, false},
    {V4L2_PIX_FMT_RGB24, SubType::RGB24, true, true},  // R, G, B bytes: swapped while copying
};

const PixelFormat* FindPixelFormat(uint32_t fourcc) {
  for (const PixelFormat& f : kPixelFormats) {
    if (f.fourcc == fourcc) return &f;
  }
  return nullptr;
}

constexpr DWORD FourCC(char a, char b, char c, char d) {
  return static_cast<DWORD>(a) | static_cast<DWORD>(b) << 8 | static_cast<DWORD>(c) << 16 |
         static_cast<DWORD>(d) << 24;
}

// The picture header's compression field for a subtype, as capture devices fill it.
DWORD Compression(SubType subtype) {
  switch (subtype) {
    case SubType::YUY2:
      return FourCC('Y', 'U', 'Y', '2');
    case SubType::UYVY:
      return FourCC('U', 'Y', 'V', 'Y');
    case SubType::YV12:
      return FourCC('Y', 'V', '1', '2');
    case SubType::I420:
      return FourCC('I', '4', '2', '0');
    case SubType::NV12:
      return FourCC('N', 'V', '1', '2');
    case SubType::MJPG:
      return FourCC('M', 'J', 'P', 'G');
    default:
      return BI_RGB;
  }
}

// One format the node offers (or has).
struct Mode {
  uint32_t fourcc = 0;
  int width = 0, height = 0;
  REFERENCE_TIME frameTime = kDefaultFrameTime;
  uint32_t bytesPerLine = 0;  // of the current format only
  uint32_t sizeImage = 0;     // of the current format only
};

MediaType TypeOf(const Mode& m) {
  const PixelFormat* f = FindPixelFormat(m.fourcc);
  const SubType subtype = f ? f->subtype : SubType::None;
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = m.width;
  h.biHeight = f && f->topDown ? -m.height : m.height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(subtype == SubType::MJPG ? 24 : BitsPerPixel(subtype));
  h.biCompression = Compression(subtype);
  const long packed = PackedPictureBytes(subtype, m.width, m.height);
  h.biSizeImage = static_cast<DWORD>(packed > 0 ? packed : m.sizeImage);
  return MakeVideoMediaType(subtype, h, m.frameTime);
}

REFERENCE_TIME FrameTime(const v4l2_fract& f) {
  if (f.numerator == 0 || f.denominator == 0) return kDefaultFrameTime;
  return static_cast<REFERENCE_TIME>(int64_t{f.numerator} * kUnitsPerSecond / f.denominator);
}

// A frame time as a fraction of a second: 1/fps for the times of whole rates (10000000 / fps
// truncated), else the time over 10000000 reduced.
v4l2_fract FrameFraction(REFERENCE_TIME frameTime) {
  const int64_t fps = (kUnitsPerSecond + frameTime / 2) / frameTime;
  if (fps > 0 && kUnitsPerSecond / fps == frameTime) return {1, static_cast<uint32_t>(fps)};
  const int64_t divisor = std::gcd(frameTime, kUnitsPerSecond);
  return {static_cast<uint32_t>(frameTime / divisor),
          static_cast<uint32_t>(kUnitsPerSecond / divisor)};
}

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Where a frame's bytes lie in the driver's buffer: rows bytesPerLine apart; planar chroma rows
// half as far apart (NV12's interleaved chroma as far apart as the luma).
struct Layout {
  SubType subtype;
  bool swapRedBlue;
  int w, h;
  size_t stride;
};

// Copies the plane of `rows` rows of `bytes` bytes, `stride` apart from src, packed into dst.
// Returns the bytes the plane read up to, counted from src.
size_t CopyPlane(const uint8_t* src, size_t stride, size_t bytes, int rows, uint8_t* dst) {
  for (int r = 0; r < rows; ++r) std::memcpy(dst + bytes * r, src + stride * r, bytes);
  return rows > 0 ? stride * (rows - 1) + bytes : 0;
}

// The frame's last byte read, counted from its start; what a frame must hold at least.
size_t SourceBytes(const Layout& l) {
  const size_t ch = static_cast<size_t>((l.h + 1) / 2), cw = static_cast<size_t>((l.w + 1) / 2);
  const size_t luma = l.stride * static_cast<size_t>(l.h);
  switch (l.subtype) {
    case SubType::YV12:
    case SubType::I420:
      return luma + (l.stride / 2) * ch + (l.stride / 2) * (ch - 1) + cw;
    case SubType::NV12:
      return luma + l.stride * (ch - 1) + 2 * cw;
    default:
      return l.stride * static_cast<size_t>(l.h - 1) +
             static_cast<size_t>(l.w) * BitsPerPixel(l.subtype) / 8;
  }
}

// Copies an uncompressed frame into dst with packed rows (dst holds PackedPictureBytes).
void Repack(const Layout& l, const uint8_t* src, uint8_t* dst) {
  const size_t w = static_cast<size_t>(l.w), cw = static_cast<size_t>((l.w + 1) / 2);
  const int ch = (l.h + 1) / 2;
  const size_t luma = l.stride * static_cast<size_t>(l.h);
  switch (l.subtype) {
    case SubType::YV12:
    case SubType::I420: {
      CopyPlane(src, l.stride, w, l.h, dst);
      dst += w * l.h;
      const size_t cstride = l.stride / 2;
      CopyPlane(src + luma, cstride, cw, ch, dst);
      CopyPlane(src + luma + cstride * ch, cstride, cw, ch, dst + cw * ch);
      return;
    }
    case SubType::NV12:
      CopyPlane(src, l.stride, w, l.h, dst);
      CopyPlane(src + luma, l.stride, 2 * cw, ch, dst + w * l.h);
      return;
    default: {
      const size_t row = w * BitsPerPixel(l.subtype) / 8;
      CopyPlane(src, l.stride, row, l.h, dst);
      if (l.swapRedBlue) {
        for (size_t i = 0; i + 2 < row * l.h; i += 3) std::swap(dst[i], dst[i + 2]);
      }
      return;
    }
  }
}

bool SameFormat(const v4l2_format& a, const v4l2_format& b) {
  return a.fmt.pix.width == b.fmt.pix.width && a.fmt.pix.height == b.fmt.pix.height &&
         a.fmt.pix.pixelformat == b.fmt.pix.pixelformat;
}

}  // namespace

// ---- the pin ----

class V4l2Source::Pin : public SourceStream, public StreamConfig, public BufferNegotiation {
 public:
  Pin(V4l2Source* owner, std::vector<Mode> modes, Mode current)
      : SourceStream(owner, L"Capture"),
        io_(owner->io_),
        fd_(owner->fd_),
        path_(owner->path_),
        modes_(std::move(modes)),
        current_(current) {}
  ~Pin() override {
    SourceStream::Inactive();
    StopStreaming();
  }

  // Reads the node's current format; false when the node does not say.
  bool LoadCurrent() { return ReadFormat(&current_); }

  // StreamConfig.
  HRESULT GetFormat(MediaType* out) override {
    if (!out) return E_POINTER;
    Mode now;
    if (!ReadFormat(&now)) return E_FAIL;
    *out = TypeOf(now);
    return S_OK;
  }
  HRESULT SetFormat(const MediaType& mt) override;

  HRESULT SuggestAllocatorProperties(const AllocatorProperties& props) override {
    suggested_ = props;
    return S_OK;
  }

  HRESULT CheckMediaType(const MediaType& mt) override {
    const BITMAPINFOHEADER* h = mt.VideoHeader();
    const MediaType own = TypeOf(current_);
    const BITMAPINFOHEADER* oh = own.VideoHeader();
    if (mt.majortype != MajorType::Video || !h || own.subtype == SubType::None ||
        mt.subtype != own.subtype || h->biWidth != oh->biWidth || h->biHeight != oh->biHeight) {
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    return S_OK;
  }
  // The current format first (also a size the driver took without listing it), then the other
  // listed ones.
  HRESULT GetMediaType(int position, MediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    std::vector<const Mode*> offered;
    if (FindPixelFormat(current_.fourcc)) offered.push_back(&current_);
    for (const Mode& m : modes_) {
      if (m.fourcc != current_.fourcc || m.width != current_.width ||
          m.height != current_.height) {
        offered.push_back(&m);
      }
    }
    if (static_cast<size_t>(position) >= offered.size()) return VFW_S_NO_MORE_ITEMS;
    *mt = TypeOf(*offered[static_cast<size_t>(position)]);
    return S_OK;
  }
  HRESULT DecideBufferSize(MemAllocator* allocator, AllocatorProperties*) override {
    const long bytes = FrameBytes();
    if (bytes <= 0) return VFW_E_SIZENOTSET;
    // Delivery is synchronous: one picture is downstream at a time, a second lets the next be
    // copied.
    AllocatorProperties want{std::max(suggested_.cBuffers, 2L),
                             std::max(suggested_.cbBuffer, bytes), 1, 0};
    AllocatorProperties actual;
    return allocator->SetProperties(want, &actual);
  }

  HRESULT Active() override {
    HRESULT hr = StartStreaming();
    if (FAILED(hr)) return hr;
    hr = SourceStream::Active();
    if (FAILED(hr)) StopStreaming();
    return hr;
  }
  HRESULT Inactive() override {
    HRESULT hr = SourceStream::Inactive();  // the streaming thread has ended when this returns
    StopStreaming();
    return hr;
  }

 protected:
  HRESULT OnThreadStartPlay() override {
    haveOrigin_ = false;
    return S_OK;
  }
  HRESULT FillBuffer(MediaSample* sample) override;

 private:
  struct Buffer {
    void* data = MAP_FAILED;
    size_t length = 0;
  };

  bool ReadFormat(Mode* out);
  long FrameBytes() const {
    const PixelFormat* f = FindPixelFormat(current_.fourcc);
    if (!f) return 0;
    if (f->subtype == SubType::MJPG) {
      // A compressed frame is at most what the driver says; a driver that says nothing gets room
      // for an uncompressed picture.
      return current_.sizeImage > 0 ? static_cast<long>(current_.sizeImage)
                                    : static_cast<long>(current_.width) * current_.height * 3;
    }
    return PackedPictureBytes(f->subtype, current_.width, current_.height);
  }
  // Whether the driver would take the format unchanged (true also for a driver that cannot
  // say: S_FMT's answer decides then).
  bool TryFormat(const v4l2_format& f);
  HRESULT StartStreaming();
  void StopStreaming();
  // Copies the frame into the sample; false when it is unusable (short, cut or marked bad).
  bool CopyFrame(const v4l2_buffer& b, MediaSample* sample);

  V4l2Io& io_;
  const int fd_;
  const std::string& path_;
  const std::vector<Mode> modes_;
  Mode current_;  // control thread; read by the streaming thread only while it runs
  AllocatorProperties suggested_;
  std::vector<Buffer> buffers_;  // set up and torn down while no streaming thread runs
  bool streaming_ = false;
  // Streaming thread only: the driver's time of the first timed frame of this run.
  bool haveOrigin_ = false;
  int64_t originUs_ = 0;
};

bool V4l2Source::Pin::ReadFormat(Mode* out) {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (io_.Ioctl(fd_, VIDIOC_G_FMT, &f) < 0) return false;
  out->fourcc = f.fmt.pix.pixelformat;
  out->width = static_cast<int>(f.fmt.pix.width);
  out->height = static_cast<int>(f.fmt.pix.height);
  out->bytesPerLine = f.fmt.pix.bytesperline;
  out->sizeImage = f.fmt.pix.sizeimage;
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (io_.Ioctl(fd_, VIDIOC_G_PARM, &p) == 0 &&
      (p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
    out->frameTime = FrameTime(p.parm.capture.timeperframe);
  }
  return true;
}

bool V4l2Source::Pin::TryFormat(const v4l2_format& f) {
  v4l2_format probe = f;
  if (io_.Ioctl(fd_, VIDIOC_TRY_FMT, &probe) < 0) return errno == ENOTTY;
  return SameFormat(probe, f);
}

HRESULT V4l2Source::Pin::SetFormat(const MediaType& mt) {
  if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
  const BITMAPINFOHEADER* h = mt.VideoHeader();
  if (mt.majortype != MajorType::Video || !h || h->biWidth <= 0 || h->biHeight == 0) {
    return VFW_E_INVALIDMEDIATYPE;
  }
  const int width = h->biWidth, height = std::abs(h->biHeight);
  // The node's pixel format for the subtype: the one offered at this size, else any the subtype
  // has (the driver then says whether it takes the size); None keeps the current one.
  uint32_t fourcc = 0;
  if (mt.subtype == SubType::None) {
    fourcc = current_.fourcc;
  } else {
    for (const Mode& m : modes_) {
      const PixelFormat* f = FindPixelFormat(m.fourcc);
      if (f->subtype != mt.subtype) continue;
      if (m.width == width && m.height == height) {
        fourcc = m.fourcc;
        break;
      }
      if (fourcc == 0) fourcc = m.fourcc;
    }
  }
  if (fourcc == 0) return VFW_E_INVALIDMEDIATYPE;

  // V4L2 never refuses a format: it answers with the nearest it has. An answer other than the
  // request is a refusal here, and leaves the device as it was.
  v4l2_format want{};
  want.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  want.fmt.pix.width = static_cast<uint32_t>(width);
  want.fmt.pix.height = static_cast<uint32_t>(height);
  want.fmt.pix.pixelformat = fourcc;
  want.fmt.pix.field = V4L2_FIELD_ANY;
  if (!TryFormat(want)) return VFW_E_INVALIDMEDIATYPE;
  v4l2_format previous{};
  previous.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (io_.Ioctl(fd_, VIDIOC_G_FMT, &previous) < 0) return E_FAIL;
  v4l2_format set = want;
  if (io_.Ioctl(fd_, VIDIOC_S_FMT, &set) < 0) return errno == EBUSY ? VFW_E_WRONG_STATE : E_FAIL;
  if (!SameFormat(set, want)) {
    io_.Ioctl(fd_, VIDIOC_S_FMT, &previous);
    return VFW_E_INVALIDMEDIATYPE;
  }
  // The frame rate is a wish: the driver picks the nearest it has, which is no refusal.
  MediaType asked = mt;
  const REFERENCE_TIME* frameTime = asked.AvgTimePerFrame();
  if (frameTime && *frameTime > 0) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = FrameFraction(*frameTime);
    io_.Ioctl(fd_, VIDIOC_S_PARM, &p);
  }
  ReadFormat(&current_);
  return S_OK;
}

HRESULT V4l2Source::Pin::StartStreaming() {
  StopStreaming();
  if (!ReadFormat(&current_)) return E_FAIL;
  v4l2_requestbuffers rb{};
  rb.count = kDriverBuffers;
  rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  rb.memory = V4L2_MEMORY_MMAP;
  if (io_.Ioctl(fd_, VIDIOC_REQBUFS, &rb) < 0 || rb.count < 1) {
    PLATFORM_LOG_INFO("V4l2Source::StartStreaming", "%s: no buffers: %s", path_.c_str(),
                      ErrnoText(errno).c_str());
    return E_FAIL;
  }
  streaming_ = true;  // from here StopStreaming gives the buffers back
  buffers_.assign(rb.count, Buffer{});
  for (uint32_t i = 0; i < rb.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (io_.Ioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) break;
    void* data = io_.Mmap(b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
    if (data == MAP_FAILED) break;
    buffers_[i] = {data, b.length};
    if (io_.Ioctl(fd_, VIDIOC_QBUF, &b) < 0) break;
  }
  const bool mapped = std::all_of(buffers_.begin(), buffers_.end(),
                                  [](const Buffer& b) { return b.data != MAP_FAILED; });
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (!mapped || io_.Ioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
    PLATFORM_LOG_INFO("V4l2Source::StartStreaming", "%s: cannot stream: %s", path_.c_str(),
                      ErrnoText(errno).c_str());
    StopStreaming();
    return E_FAIL;
  }
  return S_OK;
}

void V4l2Source::Pin::StopStreaming() {
  if (!streaming_) return;
  streaming_ = false;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  io_.Ioctl(fd_, VIDIOC_STREAMOFF, &type);
  for (Buffer& b : buffers_) {
    if (b.data != MAP_FAILED) io_.Munmap(b.data, b.length);
  }
  buffers_.clear();
  v4l2_requestbuffers rb{};
  rb.count = 0;
  rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  rb.memory = V4L2_MEMORY_MMAP;
  io_.Ioctl(fd_, VIDIOC_REQBUFS, &rb);
}

bool V4l2Source::Pin::CopyFrame(const v4l2_buffer& b, MediaSample* sample) {
  if (b.index >= buffers_.size() || (b.flags & kUnusableFrame)) return false;
  const auto* src = static_cast<const uint8_t*>(buffers_[b.index].data);
  const size_t used = std::min<size_t>(b.bytesused, buffers_[b.index].length);
  const PixelFormat* f = FindPixelFormat(current_.fourcc);
  if (!f) return false;
  const size_t room = static_cast<size_t>(sample->GetSize());
  if (f->subtype == SubType::MJPG) {
    if (used == 0 || used > room) return false;  // empty, or cut to fit: not a whole picture
    std::memcpy(sample->GetPointer(), src, used);
    sample->SetActualDataLength(static_cast<long>(used));
    return true;
  }
  const long packed = PackedPictureBytes(f->subtype, current_.width, current_.height);
  // The first plane's rows: a byte per pixel for the 4:2:0 forms.
  const int rowBits = BitsPerPixel(f->subtype) == 12 ? 8 : BitsPerPixel(f->subtype);
  const size_t packedRow = static_cast<size_t>(current_.width) * rowBits / 8;
  const Layout layout{f->subtype, f->swapRedBlue, current_.width, current_.height,
                      std::max<size_t>(current_.bytesPerLine, packedRow)};
  if (packed <= 0 || static_cast<size_t>(packed) > room || used < SourceBytes(layout)) return false;
  Repack(layout, src, sample->GetPointer());
  sample->SetActualDataLength(packed);
  return true;
}

HRESULT V4l2Source::Pin::FillBuffer(MediaSample* sample) {
  for (;;) {
    if (StopRequested()) return S_FALSE;
    pollfd p{fd_, POLLIN, 0};
    const int n = io_.Poll(&p, 1, kPollMs);
    if (n < 0 && errno != EINTR) return E_FAIL;
    if (n <= 0) continue;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (io_.Ioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
      const int error = errno;
      // Readable with nothing to take is a spurious wake-up, unless the node also reports an
      // error, which would wake it again at once.
      if ((error == EAGAIN || error == EINTR) && !(p.revents & POLLERR)) continue;
      PLATFORM_LOG_INFO("V4l2Source::FillBuffer", "%s: frames stopped: %s", path_.c_str(),
                        ErrnoText(error).c_str());
      return E_FAIL;  // the graph hears of it as an abort (a camera unplugged: ENODEV)
    }
    const bool copied = CopyFrame(b, sample);
    // Back to the driver before the picture goes downstream, so a slow consumer never leaves the
    // driver without buffers.
    if (io_.Ioctl(fd_, VIDIOC_QBUF, &b) < 0) {
      PLATFORM_LOG_INFO("V4l2Source::FillBuffer", "%s: buffer not taken back: %s", path_.c_str(),
                        ErrnoText(errno).c_str());
      return E_FAIL;
    }
    if (!copied) continue;
    const int64_t us = int64_t{b.timestamp.tv_sec} * 1000000 + b.timestamp.tv_usec;
    if (us != 0) {
      // Times count from the run's first frame.
      if (!haveOrigin_) {
        haveOrigin_ = true;
        originUs_ = us;
      }
      REFERENCE_TIME start = (us - originUs_) * 10;
      REFERENCE_TIME end = start + std::max<REFERENCE_TIME>(current_.frameTime, 1);
      sample->SetTime(&start, &end);
    }
    sample->SetSyncPoint(true);
    return S_OK;
  }
}

// ---- the filter ----

V4l2Source::V4l2Source(V4l2Io& io, std::string path, int fd)
    : BaseFilter(CLSID_CastoraCaptureSource, L"V4L2 camera"),
      io_(io),
      path_(std::move(path)),
      fd_(fd) {}

V4l2Source::~V4l2Source() {
  Stop();
  pin_.reset();
  io_.Close(fd_);
}

BasePin* V4l2Source::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }

HRESULT V4l2Source::Open(V4l2Io& io, const std::string& path, std::shared_ptr<BaseFilter>* out) {
  if (!out) return E_POINTER;
  const int fd = io.Open(path.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    PLATFORM_LOG_INFO("V4l2Source::Open", "%s: %s", path.c_str(), ErrnoText(errno).c_str());
    return E_FAIL;
  }
  std::shared_ptr<V4l2Source> source(new V4l2Source(io, path, fd));

  std::vector<Mode> modes;
  for (unsigned i = 0; i < kMaxEnumerated; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io.Ioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) break;
    if (!FindPixelFormat(d.pixelformat)) continue;  // a format no filter here can take
    auto add = [&](int w, int h) {
      Mode m;
      m.fourcc = d.pixelformat;
      m.width = w;
      m.height = h;
      v4l2_frmivalenum iv{};
      iv.pixel_format = d.pixelformat;
      iv.width = static_cast<uint32_t>(w);
      iv.height = static_cast<uint32_t>(h);
      // The fastest rate the size has: the first interval listed, or the range's smallest.
      if (io.Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0) {
        m.frameTime =
            FrameTime(iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min);
      }
      modes.push_back(m);
    };
    for (unsigned s = 0; s < kMaxEnumerated; ++s) {
      v4l2_frmsizeenum fs{};
      fs.index = s;
      fs.pixel_format = d.pixelformat;
      if (io.Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) < 0) break;
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add(static_cast<int>(fs.discrete.width), static_cast<int>(fs.discrete.height));
        continue;
      }
      // A range: the standard sizes inside it, and its largest.
      const v4l2_frmsize_stepwise& r = fs.stepwise;
      const uint32_t sw = std::max(r.step_width, 1u), sh = std::max(r.step_height, 1u);
      for (const auto& size : kStandardSizes) {
        const auto w = static_cast<uint32_t>(size.w), h = static_cast<uint32_t>(size.h);
        if (w >= r.min_width && w <= r.max_width && h >= r.min_height && h <= r.max_height &&
            (w - r.min_width) % sw == 0 && (h - r.min_height) % sh == 0 &&
            (w != r.max_width || h != r.max_height)) {
          add(size.w, size.h);
        }
      }
      add(static_cast<int>(r.max_width), static_cast<int>(r.max_height));
      break;
    }
  }

  source->pin_ = std::make_unique<Pin>(source.get(), std::move(modes), Mode{});
  if (!source->pin_->LoadCurrent()) {
    PLATFORM_LOG_INFO("V4l2Source::Open", "%s: no format: %s", path.c_str(),
                      ErrnoText(errno).c_str());
    return E_FAIL;
  }
  *out = std::move(source);
  return S_OK;
}

void ListV4l2Devices(V4l2Io& io, const std::vector<std::string>& paths,
                     std::vector<DeviceMoniker>* out) {
  for (const std::string& path : paths) {
    const int fd = io.Open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) continue;
    v4l2_capability cap{};
    const bool queried = io.Ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    io.Close(fd);
    if (!queried) continue;
    const uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
    DeviceMoniker m;
    // card may fill all its bytes with no terminating zero.
    const char* card = reinterpret_cast<const char*>(cap.card);
    const std::string name(card, strnlen(card, sizeof cap.card));
    // A camera is never listed without a name: an empty name would match every camera.
    m.friendlyName = Utf8ToWide(name.empty() ? path : name);
    m.id = path;
    m.bind = [&io, path](std::shared_ptr<BaseFilter>* filter) {
      return V4l2Source::Open(io, path, filter);
    };
    out->push_back(std::move(m));
  }
}

}  // namespace mediagraph
