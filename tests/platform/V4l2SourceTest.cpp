// The V4L2 camera source against a fake node that answers the ioctls as a driver would: which
// nodes are listed and how they are named, the formats offered, "adjusted is refused", padded
// rows packed, times, buffers handed back before delivery, a stalled and a lost camera.
#include "platform/mediagraph/V4l2Source.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/mediagraph/BaseRenderer.h"
#include "platform/mediagraph/FilterGraph.h"

using namespace mediagraph;
using namespace std::chrono_literals;

namespace {

// One camera behind every node the test lists. Thread-safe: the source calls it from the graph's
// thread and its streaming thread.
class FakeV4l2 : public V4l2Io {
 public:
  // Open maps a node's place in the list to descriptor 100 plus that place, and VIDIOC_QUERYCAP
  // reads the card name and capabilities back through that descriptor.
  struct Node {
    std::string path;
    uint32_t deviceCaps;
    std::string card;
  };
  // A pixel format has either discrete sizes, one per VIDIOC_ENUM_FRAMESIZES index, or, when
  // stepwise, a single range answered at index 0 only.
  struct Format {
    uint32_t fourcc;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;  // discrete
    bool stepwise = false;
    v4l2_frmsize_stepwise range{};
  };
  // VIDIOC_DQBUF copies these bytes into the buffer it hands back and reports `when` and `flags`
  // unchanged, so a frame can be made short, late or marked bad.
  struct Frame {
    std::vector<uint8_t> bytes;
    timeval when;
    uint32_t flags;
  };

  std::vector<Node> nodes;
  std::vector<Format> formats;
  // Example: a 4-pixel YUYV row is 8 bytes, and with lineAlign 16 Fill rounds it up to 16, leaving
  // 8 bytes of padding per row.
  uint32_t lineAlign = 0;  // bytesperline is rounded up to this (0: packed rows)
  // When false, VIDIOC_TRY_FMT fails with ENOTTY, so the source can only learn the driver's answer
  // by setting the format.
  bool haveTryFmt = true;

  // Fill gives the starting 640x480 YUYV format 1280 bytes per line and 614400 bytes per image.
  FakeV4l2() {
    current_.width = 640;
    current_.height = 480;
    current_.pixelformat = V4L2_PIX_FMT_YUYV;
    Fill(&current_);
  }

  // What the camera has set now.
  v4l2_pix_format Current() {
    std::lock_guard lock(mu_);
    return current_;
  }
  void SetCurrent(uint32_t fourcc, uint32_t w, uint32_t h) {
    std::lock_guard lock(mu_);
    current_.pixelformat = fourcc;
    current_.width = w;
    current_.height = h;
    Fill(&current_);
  }
  // operator[] makes a never-made request count as zero; the lock matters because the streaming
  // thread also calls Ioctl.
  int Count(unsigned long request) {
    std::lock_guard lock(mu_);
    return calls_[request];
  }
  v4l2_fract Rate() {
    std::lock_guard lock(mu_);
    return rate_;
  }
  // Buffers the driver holds to fill (queued and not yet taken back).
  int Queued() {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(queued_.begin(), queued_.end(), true));
  }
  // Wakes a Poll that is waiting, so the streaming thread can take the frame at once.
  void Push(Frame f) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(f));
    cv_.notify_all();
  }
  // From now on taking a frame fails with this error.
  void Lose(int error) {
    std::lock_guard lock(mu_);
    lost_ = error;
    cv_.notify_all();
  }
  // Only a VIDIOC_REQBUFS asking for buffers fails; a request for zero buffers, which frees them,
  // still succeeds.
  void RefuseBuffers(int error) {
    std::lock_guard lock(mu_);
    refuseBuffers_ = error;
  }
  bool Streaming() {
    std::lock_guard lock(mu_);
    return streaming_;
  }
  int Mapped() {
    std::lock_guard lock(mu_);
    return mapped_;
  }

  // With no nodes listed, every path opens as descriptor 100; otherwise an unlisted path fails
  // with ENOENT, as a missing device file would.
  int Open(const char* path, int) override {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].path == path) return static_cast<int>(100 + i);
    }
    if (nodes.empty()) return 100;
    errno = ENOENT;
    return -1;
  }
  int Close(int) override { return 0; }
  // Each request is counted before it is answered, so failed calls count too.
  int Ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard lock(mu_);
    ++calls_[request];
    return Answer(fd, request, arg);
  }
  // The offset is the buffer index that VIDIOC_QUERYBUF put in m.offset, and the length must match
  // that buffer exactly; the caller gets the fake's own vector memory, and mapped_ tracks how many
  // mappings are still out.
  void* Mmap(size_t length, int, int, int, off_t offset) override {
    std::lock_guard lock(mu_);
    const auto index = static_cast<size_t>(offset);
    if (index >= memory_.size() || length != memory_[index].size()) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    ++mapped_;
    return memory_[index].data();
  }
  // Decrements without checking the pointer, so Mapped() reaching 0 only shows the calls balance.
  int Munmap(void*, size_t) override {
    std::lock_guard lock(mu_);
    --mapped_;
    return 0;
  }
  // Waits up to the timeout for a frame or a loss; a loss reports POLLERR, a pending frame POLLIN,
  // and a timeout returns 0 with no events.
  int Poll(pollfd* fds, nfds_t, int timeoutMs) override {
    std::unique_lock lock(mu_);
    const bool ready = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [this] { return lost_ != 0 || !frames_.empty(); });
    fds[0].revents = lost_ != 0 ? POLLERR : ready ? POLLIN : 0;
    return ready ? 1 : 0;
  }

 private:
  // Sets bytesperline and sizeimage the way a driver would: 2 bytes per pixel by default, 3 for
  // RGB/BGR, 1 for the luma rows of the planar formats with half as much again for chroma, and no
  // row stride for MJPEG, whose image size is width times height. Example: YVU420 at 4x2 with
  // lineAlign 16 gives a 16-byte line and a 16*2*3/2 = 48-byte image.
  void Fill(v4l2_pix_format* p) const {
    uint32_t line = p->width * 2;
    uint32_t image = 0;
    switch (p->pixelformat) {
      case V4L2_PIX_FMT_YVU420:
      case V4L2_PIX_FMT_NV12:
        line = p->width;
        break;
      case V4L2_PIX_FMT_RGB24:
      case V4L2_PIX_FMT_BGR24:
        line = p->width * 3;
        break;
      case V4L2_PIX_FMT_MJPEG:
        line = 0;
        image = p->width * p->height;
        break;
      default:
        break;
    }
    // Runs after the line length is known and is skipped for MJPEG's zero line, so compressed
    // sizes are never rounded.
    if (lineAlign > 0 && line > 0) line = (line + lineAlign - 1) / lineAlign * lineAlign;
    if (image == 0) {
      const bool planar =
          p->pixelformat == V4L2_PIX_FMT_YVU420 || p->pixelformat == V4L2_PIX_FMT_NV12;
      image = planar ? line * p->height * 3 / 2 : line * p->height;
    }
    p->bytesperline = line;
    p->sizeimage = image;
    p->field = V4L2_FIELD_NONE;
  }
  // The driver's answer to a format: the nearest size offered for the pixel format (the first
  // format's when it has none).
  void Adjust(v4l2_pix_format* p) const {
    const Format* f = &formats.front();
    for (const Format& each : formats) {
      if (each.fourcc == p->pixelformat) f = &each;
    }
    p->pixelformat = f->fourcc;
    if (!f->stepwise) {
      auto d = [&](const std::pair<uint32_t, uint32_t>& s) {
        return std::abs(int64_t{s.first} - p->width) + std::abs(int64_t{s.second} - p->height);
      };
      auto best = std::min_element(f->sizes.begin(), f->sizes.end(),
                                   [&](const auto& a, const auto& b) { return d(a) < d(b); });
      p->width = best->first;
      p->height = best->second;
    }
    Fill(p);
  }
  // Mimics ioctl: sets errno and returns -1.
  int Fail(int error) {
    errno = error;
    return -1;
  }
  // Always called with mu_ held by Ioctl.
  int Answer(int fd, unsigned long request, void* arg) {
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        const Node& n = nodes.at(static_cast<size_t>(fd - 100));
        // A card name of 32 or more bytes fills the field with no terminating zero, as a driver
        // may do.
        std::memcpy(cap->card, n.card.data(), std::min(n.card.size(), sizeof cap->card));
        cap->device_caps = n.deviceCaps;
        // V4L2_CAP_DEVICE_CAPS marks device_caps as filled in, so the source can read the node's
        // own capabilities.
        cap->capabilities = n.deviceCaps | V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last format is how enumeration ends.
        if (d->index >= formats.size()) return Fail(EINVAL);
        d->pixelformat = formats[d->index].fourcc;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        for (const Format& f : formats) {
          if (f.fourcc != s->pixel_format) continue;
          if (f.stepwise) {
            if (s->index > 0) return Fail(EINVAL);
            s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            s->stepwise = f.range;
            return 0;
          }
          if (s->index >= f.sizes.size()) return Fail(EINVAL);
          s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          s->discrete = {f.sizes[s->index].first, f.sizes[s->index].second};
          return 0;
        }
        return Fail(EINVAL);
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* i = static_cast<v4l2_frmivalenum*>(arg);
        // Every format and size offers one interval, 1/25 of a second.
        if (i->index > 0) return Fail(EINVAL);
        i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        i->discrete = {1, 25};
        return 0;
      }
      case VIDIOC_G_FMT:
        static_cast<v4l2_format*>(arg)->fmt.pix = current_;
        return 0;
      // Adjusts the caller's copy only; current_ stays as it was.
      case VIDIOC_TRY_FMT:
        if (!haveTryFmt) return Fail(ENOTTY);
        Adjust(&static_cast<v4l2_format*>(arg)->fmt.pix);
        return 0;
      case VIDIOC_S_FMT:
        // A format change while streaming fails with EBUSY; otherwise the adjusted format becomes
        // current and the caller sees the adjustment.
        if (streaming_) return Fail(EBUSY);
        Adjust(&static_cast<v4l2_format*>(arg)->fmt.pix);
        current_ = static_cast<v4l2_format*>(arg)->fmt.pix;
        return 0;
      case VIDIOC_G_PARM:
      case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        // S_PARM stores the rate as asked, and both requests report it back with TIMEPERFRAME
        // support; the rate starts at 1/30.
        if (request == VIDIOC_S_PARM) rate_ = p->parm.capture.timeperframe;
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe = rate_;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (r->count > 0 && refuseBuffers_ != 0) return Fail(refuseBuffers_);
        // Each buffer is sized from the current format's sizeimage, so the format must be set
        // before buffers are requested; all start out not queued.
        memory_.assign(r->count, std::vector<uint8_t>(current_.sizeimage));
        queued_.assign(r->count, false);
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= memory_.size()) return Fail(EINVAL);
        b->length = static_cast<uint32_t>(memory_[b->index].size());
        b->m.offset = b->index;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        // Queuing a buffer the driver already holds fails with EINVAL.
        if (b->index >= queued_.size() || queued_[b->index]) return Fail(EINVAL);
        queued_[b->index] = true;
        return 0;
      }
      case VIDIOC_DQBUF: {
        // A loss wins over everything, then EAGAIN when not streaming, no frame is pending, or no
        // buffer is queued.
        if (lost_ != 0) return Fail(lost_);
        auto free = std::find(queued_.begin(), queued_.end(), true);
        if (!streaming_ || frames_.empty() || free == queued_.end()) return Fail(EAGAIN);
        const size_t index = static_cast<size_t>(free - queued_.begin());
        Frame f = std::move(frames_.front());
        frames_.pop_front();
        std::vector<uint8_t>& m = memory_[index];
        // The whole buffer is first filled with 0xEE, so bytes the frame does not cover, such as
        // row padding, read as 0xEE.
        std::fill(m.begin(), m.end(), 0xEE);
        std::memcpy(m.data(), f.bytes.data(), std::min(f.bytes.size(), m.size()));
        queued_[index] = false;
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->index = static_cast<uint32_t>(index);
        // bytesused is the frame's own length, which lets a frame shorter than the image be
        // noticed.
        b->bytesused = static_cast<uint32_t>(f.bytes.size());
        b->timestamp = f.when;
        b->flags = f.flags;
        return 0;
      }
      case VIDIOC_STREAMON:
        streaming_ = true;
        return 0;
      // Only clears the flag; queued_ is left as it is.
      case VIDIOC_STREAMOFF:
        streaming_ = false;
        return 0;
      default:
        return Fail(ENOTTY);
    }
  }

  // Guards every field below; cv_ is signalled by Push and Lose for Poll.
  std::mutex mu_;
  std::condition_variable cv_;
  v4l2_pix_format current_{};
  v4l2_fract rate_{1, 30};
  std::map<unsigned long, int> calls_;
  std::vector<std::vector<uint8_t>> memory_;
  // True while the driver holds that buffer to fill; DQBUF clears it and QBUF sets it again.
  std::vector<bool> queued_;
  std::deque<Frame> frames_;
  bool streaming_ = false;
  int lost_ = 0;
  int refuseBuffers_ = 0;
  int mapped_ = 0;
};

// Takes whatever video the source offers and keeps what arrives, with the number of buffers the
// driver held at that moment.
class Sink : public BaseRenderer {
 public:
  explicit Sink(FakeV4l2* camera) : BaseRenderer(GUID_NULL, L"sink"), camera_(camera) {}
  ~Sink() override { Stop(); }
  HRESULT CheckMediaType(const MediaType& mt) override {
    return mt.majortype == MajorType::Video ? S_OK : E_INVALIDARG;
  }
  // heldByDriver is read from the camera at delivery, so it shows whether buffers were queued back
  // before the sample reached the sink.
  HRESULT DoRenderSample(MediaSample* s) override {
    Picture p{std::vector<uint8_t>(s->GetPointer(), s->GetPointer() + s->GetActualDataLength())};
    // timed is true only when the sample carries a time that GetTime reports with S_OK.
    p.timed = s->GetTime(&p.start, &p.end) == S_OK;
    p.heldByDriver = camera_->Queued();
    std::lock_guard lock(mu_);
    pictures_.push_back(std::move(p));
    cv_.notify_all();
    return S_OK;
  }
  struct Picture {
    std::vector<uint8_t> bytes;
    bool timed = false;
    REFERENCE_TIME start = 0, end = 0;
    int heldByDriver = 0;
  };
  // Gives up after 5 seconds and returns false.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return pictures_.size() >= n; });
  }
  std::vector<Picture> Pictures() {
    std::lock_guard lock(mu_);
    return pictures_;
  }

 private:
  FakeV4l2* camera_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Picture> pictures_;
};

// config stays null when the source fails to open or has no video stream configuration.
struct Opened {
  std::shared_ptr<BaseFilter> source;
  StreamConfig* config = nullptr;
};

Opened OpenCamera(FakeV4l2& camera) {
  Opened o;
  if (FAILED(V4l2Source::Open(camera, "/dev/video0", &o.source))) return o;
  o.config = FindStreamConfig(o.source.get(), MajorType::Video);
  return o;
}

// Keeps the height's sign, so a top-down picture shows a negative height.
std::string Describe(const MediaType& mt) {
  const BITMAPINFOHEADER* h = mt.VideoHeader();
  return std::to_string(static_cast<int>(mt.subtype)) + " " + std::to_string(h->biWidth) + "x" +
         std::to_string(h->biHeight);
}

std::string Describe(SubType s, int w, int h) {
  return std::to_string(static_cast<int>(s)) + " " + std::to_string(w) + "x" + std::to_string(h);
}

// Only width and height are set in the header; `frame` is the average time per frame passed
// through to the media type.
MediaType Video(SubType s, int w, int h, REFERENCE_TIME frame = 0) {
  BITMAPINFOHEADER hdr{};
  hdr.biWidth = w;
  hdr.biHeight = h;
  return MakeVideoMediaType(s, hdr, frame);
}

TEST(V4l2Devices, ListsStreamingCaptureNodesByCardNameOrElsePath) {
  FakeV4l2 camera;
  // Only nodes with both video capture and streaming are listed: video1 has only metadata capture,
  // video2 has only read/write, and video9 fails to open.
  const uint32_t capture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  const std::string full(32, 'C');  // fills the card field with no terminating zero
  camera.nodes = {{"/dev/video0", capture, "Integrated Camera"},
                  {"/dev/video1", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, "Integrated Camera"},
                  {"/dev/video2", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, "Reader"},
                  {"/dev/video3", capture, ""},
                  {"/dev/video4", capture, full}};
  std::vector<DeviceMoniker> got;
  ListV4l2Devices(
      camera,
      {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3", "/dev/video4", "/dev/video9"},
      &got);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].friendlyName, L"Integrated Camera");
  EXPECT_EQ(got[0].id, "/dev/video0");
  EXPECT_EQ(got[1].friendlyName, L"/dev/video3");
  // A card field filled with no terminating zero is still read as all 32 characters, and an empty
  // name falls back to the path.
  EXPECT_EQ(got[2].friendlyName, std::wstring(32, L'C'));
  std::shared_ptr<BaseFilter> filter;
  // Binding the moniker opens its node and gives a filter with a video stream configuration.
  ASSERT_EQ(got[0].Bind(&filter), S_OK);
  EXPECT_NE(FindStreamConfig(filter.get(), MajorType::Video), nullptr);
}

TEST(V4l2Source, OffersTheListedFormatsAndTakesOnlyWhatTheDriverKeepsUnchanged) {
  FakeV4l2 camera;
  // The range 320 to 800 by 240 to 600 in steps of 16 holds 320x240, 352x288 and 640x480, each on
  // a step, and its largest size is 800x600.
  camera.formats = {{V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}},
                    {v4l2_fourcc('G', 'R', 'E', 'Y'), {{640, 480}}},  // nothing here takes it
                    {V4L2_PIX_FMT_MJPEG, {{1920, 1080}}},
                    {V4L2_PIX_FMT_BGR24, {{640, 480}}},
                    {V4L2_PIX_FMT_YUV420, {}, true, {320, 800, 16, 240, 600, 16}}};
  Opened cam = OpenCamera(camera);
  ASSERT_TRUE(cam.config);
  std::vector<std::string> offered;
  for (const MediaType& mt : FindCapturePin(cam.source.get())->EnumMediaTypes()) {
    offered.push_back(Describe(mt));
  }
  // Top-down RGB carries a negative height; a range offers the standard sizes inside it on its
  // steps, and its largest.
  EXPECT_EQ(offered, (std::vector<std::string>{
                         Describe(SubType::YUY2, 640, 480), Describe(SubType::YUY2, 1280, 720),
                         Describe(SubType::MJPG, 1920, 1080), Describe(SubType::RGB24, 640, -480),
                         Describe(SubType::I420, 320, 240), Describe(SubType::I420, 352, 288),
                         Describe(SubType::I420, 640, 480), Describe(SubType::I420, 800, 600)}));

  struct Case {
    const char* name;
    bool haveTryFmt;
    SubType subtype;
    int w, h;
    HRESULT want;
    uint32_t fourcc, width, height;  // the camera's format afterwards
  };
  // "Adjusted on trial": TRY_FMT turns 1000x700 into 1280x720, so it is refused untouched. Without
  // TRY_FMT, S_FMT applies 1280x720 and the source must put 640x480 back.
  const Case cases[] = {
      {"offered", true, SubType::YUY2, 1280, 720, S_OK, V4L2_PIX_FMT_YUYV, 1280, 720},
      {"adjusted on trial", true, SubType::YUY2, 1000, 700, VFW_E_INVALIDMEDIATYPE,
       V4L2_PIX_FMT_YUYV, 640, 480},
      {"adjusted when set, then put back", false, SubType::YUY2, 1000, 700, VFW_E_INVALIDMEDIATYPE,
       V4L2_PIX_FMT_YUYV, 640, 480},
      {"another format", true, SubType::MJPG, 1920, 1080, S_OK, V4L2_PIX_FMT_MJPEG, 1920, 1080},
      {"a subtype not offered", true, SubType::NV12, 640, 480, VFW_E_INVALIDMEDIATYPE,
       V4L2_PIX_FMT_YUYV, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset each round so a format accepted in an earlier case does not carry over.
    camera.SetCurrent(V4L2_PIX_FMT_YUYV, 640, 480);
    camera.haveTryFmt = c.haveTryFmt;
    const int setsBefore = camera.Count(VIDIOC_S_FMT);
    EXPECT_EQ(cam.config->SetFormat(Video(c.subtype, c.w, c.h, kUnitsPerSecond / 15)), c.want);
    const v4l2_pix_format now = camera.Current();
    EXPECT_EQ(now.pixelformat, c.fourcc);
    EXPECT_EQ(now.width, c.width);
    EXPECT_EQ(now.height, c.height);
    // With TRY_FMT available, a refusal must come from the trial alone, with no format set.
    if (c.want != S_OK && c.haveTryFmt) {
      EXPECT_EQ(camera.Count(VIDIOC_S_FMT), setsBefore);
    }
    if (c.want == S_OK) {
      // The rate asked for, as a fraction of a second.
      EXPECT_EQ(camera.Rate().numerator, 1u);
      EXPECT_EQ(camera.Rate().denominator, 15u);
      MediaType current;
      ASSERT_EQ(cam.config->GetFormat(&current), S_OK);
      EXPECT_EQ(Describe(current), Describe(c.subtype, c.w, c.h));
      EXPECT_EQ(*current.AvgTimePerFrame(), kUnitsPerSecond / 15);
    }
  }
}

// Runs the camera into a sink through a graph until `pictures` arrived.
struct Streaming {
  FakeV4l2& camera;
  std::shared_ptr<BaseFilter> source;
  std::shared_ptr<Sink> sink;
  FilterGraph graph;
  // The sink holds the camera so it can count the driver's buffers as each picture arrives.
  explicit Streaming(FakeV4l2& c) : camera(c), sink(std::make_shared<Sink>(&c)) {}
  // Open, add both filters, connect, then run; the first failure is returned and later steps are
  // skipped.
  HRESULT Start() {
    HRESULT hr = V4l2Source::Open(camera, "/dev/video0", &source);
    if (FAILED(hr)) return hr;
    graph.AddFilter(source, L"camera");
    graph.AddFilter(sink, L"sink");
    hr = graph.RenderStream(nullptr, source.get(), sink.get());
    return FAILED(hr) ? hr : graph.Run();
  }
};

TEST(V4l2Source, PaddedRowsArrivePackedAndBuffersGoBackBeforeDelivery) {
  struct Case {
    const char* name;
    uint32_t fourcc;
    std::vector<uint8_t> packed;  // a 4x2 picture as delivered
    std::vector<uint8_t> sent;    // the same from the driver, rows 16 bytes apart (0xEE padding)
  };
  // The same byte the fake fills buffers with, so padding in `sent` and untouched buffer bytes
  // look alike.
  constexpr uint8_t P = 0xEE;
  const Case cases[] = {
      {"YUYV",
       V4L2_PIX_FMT_YUYV,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       {1, 2, 3, 4, 5, 6, 7, 8, P, P, P, P, P, P, P, P, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"YVU420: chroma rows half as far apart",
       V4L2_PIX_FMT_YVU420,
       {1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 30, 31},
       {1, 2, 3, 4, P, P, P, P, P, P, P, P,  P,  P, P, P, 5, 6, 7, 8,  P,
        P, P, P, P, P, P, P, P, P, P, P, 20, 21, P, P, P, P, P, P, 30, 31}},
      {"NV12",
       V4L2_PIX_FMT_NV12,
       {1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 22, 23},
       {1, 2, 3, 4, P, P, P, P, P, P, P, P, P, P, P,  P,  5,  6,
        7, 8, P, P, P, P, P, P, P, P, P, P, P, P, 20, 21, 22, 23}},
      {"RGB24: red and blue change places",
       V4L2_PIX_FMT_RGB24,
       {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
       {1, 2, 3,  4,  5,  6,  7,  8,  9,  10, 11, 12, P,  P,
        P, P, 15, 14, 13, 18, 17, 16, 21, 20, 19, 24, 23, 22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeV4l2 camera;
    // A single 4x2 size; each row is 16 bytes apart, so every row is padded.
    camera.formats = {{c.fourcc, {{4, 2}}}};
    // Set before SetCurrent, because Fill only applies the alignment when the format is computed.
    camera.lineAlign = 16;
    camera.SetCurrent(c.fourcc, 4, 2);
    Streaming run(camera);
    ASSERT_EQ(run.Start(), S_OK);
    // A frame cut short and one the driver marks bad are skipped; the next two arrive, timed
    // from the run's first frame.
    std::vector<uint8_t> cut(c.sent.begin(), c.sent.end() - 1);
    // Times are in seconds and microseconds: the frames at 9.0 and 9.5 are dropped, and 10.0
    // becomes time 0, making 10.04 come 40 ms later, 400000 units.
    camera.Push({cut, {9, 0}, 0});
    camera.Push({c.sent, {9, 500000}, V4L2_BUF_FLAG_ERROR});
    camera.Push({c.sent, {10, 0}, 0});
    camera.Push({c.sent, {10, 40000}, 0});
    ASSERT_TRUE(run.sink->WaitFor(2));
    EXPECT_EQ(run.graph.Stop(), S_OK);
    const std::vector<Sink::Picture> got = run.sink->Pictures();
    ASSERT_EQ(got.size(), 2u);
    for (const Sink::Picture& p : got) {
      EXPECT_EQ(p.bytes, c.packed);
      // Every driver buffer was queued back before the sample was delivered.
      EXPECT_EQ(p.heldByDriver, V4l2Source::kDriverBuffers);
      EXPECT_TRUE(p.timed);
    }
    EXPECT_EQ(got[0].start, 0);
    EXPECT_EQ(got[1].start, 400000);
    // The end adds one frame at the fake's default 1/30 rate, since nothing set another.
    EXPECT_EQ(got[1].end, 400000 + kUnitsPerSecond / 30);
    // Stopping turns streaming off and releases every mapping.
    EXPECT_FALSE(camera.Streaming());
    EXPECT_EQ(camera.Mapped(), 0);
  }
}

TEST(V4l2Source, AStalledCameraStillStopsALostOneAbortsTheGraphABusyOneDoesNotRun) {
  FakeV4l2 camera;
  camera.formats = {{V4L2_PIX_FMT_YUYV, {{640, 480}}}};
  {
    SCOPED_TRACE("stalled: no frame ever comes");
    Streaming run(camera);
    ASSERT_EQ(run.Start(), S_OK);
    // No frame is ever pushed, so every Poll times out; stopping must still finish within a
    // second.
    std::this_thread::sleep_for(50ms);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(run.graph.Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  }
  {
    SCOPED_TRACE("lost: unplugged while streaming");
    Streaming run(camera);
    ASSERT_EQ(run.Start(), S_OK);
    // 640*480*2 bytes is exactly one unpadded YUYV image at the current format.
    camera.Push({std::vector<uint8_t>(640 * 480 * 2, 128), {1, 0}, 0});
    ASSERT_TRUE(run.sink->WaitFor(1));
    // The next wait reports POLLERR and dequeuing fails with ENODEV, which must reach the graph as
    // an abort event.
    camera.Lose(ENODEV);
    long code = 0;
    intptr_t p1 = 0, p2 = 0;
    ASSERT_EQ(run.graph.GetEvent(&code, &p1, &p2, 5000), S_OK);
    EXPECT_EQ(code, EC_ERRORABORT);
    EXPECT_EQ(run.graph.Stop(), S_OK);
    EXPECT_EQ(camera.Mapped(), 0);
  }
  {
    SCOPED_TRACE("busy: another program streams from it");
    FakeV4l2 busy;
    busy.formats = {{V4L2_PIX_FMT_YUYV, {{640, 480}}}};
    // Buffer allocation fails with EBUSY, so starting fails and streaming is never turned on.
    busy.RefuseBuffers(EBUSY);
    Streaming run(busy);
    EXPECT_EQ(run.Start(), E_FAIL);
    EXPECT_FALSE(busy.Streaming());
  }
}

}  // namespace
