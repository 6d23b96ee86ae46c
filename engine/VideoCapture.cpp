// The camera source: device lookup, format choice, the camera graph, and its reports.
#include "engine/VideoCapture.h"

#include <algorithm>
#include <new>

#include "common/TextConvert.h"
#include "engine/LogWriter.h"
#include "platform/mediagraph/ClassFactory.h"
#include "platform/mediagraph/DeviceEnumerator.h"

using namespace mediagraph;

namespace {

// Failure texts of the camera graph, appended to the creator's error text (the two converter
// texts replace it).
constexpr char kConverterErr[] = "CreateColorSpaceConverter_YUV2RGB error :";
constexpr char kSystemConverterErr[] = "CreatedefaultColorSpaceConverter error";
constexpr char kFilterBuildErr[] = "Dorvex VideoCapture Filter build err";
constexpr char kFormatErr[] = "Dorvex VideoCapture set video format err";
constexpr char kAddCaptureErr[] = "Dorvex VideoCapture add VideoCaptureFilter err";
constexpr char kAddConverterErr[] = "Add ColorSpaceConverter_YUV2RGB Filter error";
constexpr char kAddSystemConverterErr[] = "Add ColorSpaceConverter Filter error";
constexpr char kRenderBuildErr[] = "Dorvex VideoCapture build video render err";
constexpr char kAddRenderErr[] = "Dorvex VideoCapture add videorender err";
constexpr char kConnectErr[] =
    "Dorvex VideoCapture videocapturefilter and videorenderfilter connect err";
constexpr char kCreateErr[] = "HD videocapture create err";
// The notice of a count of same-named cameras other than the caller's.
constexpr char kCountNotice[] =
    "VideoCapture find the sum of devices with same name is different from the sum passed in";

// Filter names in the graph.
constexpr wchar_t kCaptureName[] = L"视频捕获";
constexpr wchar_t kConverterName[] = L"ColorSpaceConverter_YUV2RGB";
constexpr wchar_t kSystemConverterName[] = L"ColorSpaceConverter";
constexpr wchar_t kRenderName[] = L"Video Capture Render";

constexpr int kBitsPerPixel = 24;

// Appends only when a text was supplied. Unlike the two converter failures, which assign, this
// adds to whatever the caller's string already holds.
void Append(std::string* text, const char* what) {
  if (text) text->append(what);
}

}  // namespace

// *ok is cleared first so that every early return reports failure. The width, height and fps
// pointers are only read here; nothing is written back through them.
IVideoCapture* CVideoCapture::Create(IVideoCaptureNotify* notify, int kind, const char* name,
                                     int nameId, int nameSum, int* width, int* height, int* fps,
                                     bool* ok, std::string* error) {
  if (ok) *ok = false;
  CVideoCapture* capture = new (std::nothrow) CVideoCapture(notify, kind);
  if (!capture) {
    Append(error, kCreateErr);
    return nullptr;
  }
  // SetUpGraph runs first and must succeed, because the camera graph is added to graph_. A null
  // width or height becomes 0, which SetWantedSize later rejects. A null fps, or any fps below 1,
  // becomes 1; for example 0 gives max(0, 1) = 1.
  const bool built =
      capture->SetUpGraph(error) &&
      capture->BuildCameraGraph(name, nameId, nameSum, width ? *width : 0, height ? *height : 0,
                                std::max(fps ? *fps : 1, 1), error);
  if (ok) *ok = built;
  if (!built) {
    Append(error, kCreateErr);
    // Deleting runs the private destructor, which stops the event thread and releases the partial
    // graph.
    delete capture;
    return nullptr;
  }
  return capture;
}

CVideoCapture::CVideoCapture(IVideoCaptureNotify* notify, int kind) : notify_(notify), kind_(kind) {
  peakMeter_.decay = kPeakDecay;
}

CVideoCapture::~CVideoCapture() {
  // The graph holds the filters too: they go when it does, after the event thread, which may be
  // reporting through this object, has stopped.
  renderer_.reset();
  captureFilter_.reset();
  converter_.reset();
  systemConverter_.reset();
  StopEventThread();
  ReleaseGraph();
}

void CVideoCapture::Release() {
  // The graph is stopped before deletion, so no picture is still being delivered while the filters
  // are released.
  CDShowApplication::Stop();
  delete this;
}

bool CVideoCapture::BuildCameraGraph(const char* name, int nameId, int nameSum, int width,
                                     int height, int fps, std::string* error) {
  wanted_ = BITMAPINFOHEADER{};
  wanted_.biWidth = width;
  wanted_.biHeight = height;
  wanted_.biBitCount = kBitsPerPixel;
  // The request becomes the first wanted format. For example, 640x480 at 24 bits gives
  // 640*480*24/8 = 921600 bytes. The int64 product avoids int overflow before the DWORD cast.
  wanted_.biSizeImage = static_cast<DWORD>(int64_t{width} * height * kBitsPerPixel / 8);

  converter_.reset(new (std::nothrow) CColorSpaceConverter_YUV2RGB());
  if (!converter_) {
    // The converter's address is printed as the number it has: none.
    if (error) {
      *error = std::string(kConverterErr) + FormatString("hr:0x%x", static_cast<unsigned>(E_FAIL)) +
               ":" + FormatString("m_pColorSpaceConverter_YUV2RGB:%x", 0u);
    }
    return false;
  }
  // A failed creation and a successful one that yields no filter are both failures. Either way the
  // error text is replaced, not appended.
  if (FAILED(CreateFilterByClassId(CLSID_ColorSpaceConverter, &systemConverter_)) ||
      !systemConverter_) {
    if (error) *error = kSystemConverterErr;
    return false;
  }

  // A null name names no camera; the name is UTF-8 and compared whole.
  const bool nameGiven = name != nullptr;
  size_t count = 0;
  captureFilter_ =
      FindVideoDevice(nameGiven ? Utf8ToWide(name) : std::wstring(), nameGiven, nameId, &count);
  // The notice is sent before the missing-camera check, so it also goes out when no camera
  // matched. When the counts merely differ, the build continues. For example, with nameSum 2 and
  // three same-named cameras, the notice is sent with 1 and the nameId-th camera is still opened.
  const bool countDiffers = !captureFilter_ || count != static_cast<size_t>(nameSum);
  if (countDiffers && notify_) notify_->OnHDVideoCapNotify(kCountNotice, 1);
  if (!captureFilter_) {
    Append(error, kFilterBuildErr);
    return false;
  }
  // The format is set on the camera before anything is connected, so RenderStream negotiates with
  // the chosen format.
  if (!SetCaptureFormat(fps)) {
    Append(error, kFormatErr);
    return false;
  }
  if (FAILED(graph_->AddFilter(captureFilter_, kCaptureName))) {
    Append(error, kAddCaptureErr);
    return false;
  }
  // The order matters: a connection goes through the first added filter that bridges it, so
  // YUY2 and YV12 take the engine's formulas and only other formats the system converter.
  if (FAILED(graph_->AddFilter(converter_, kConverterName))) {
    Append(error, kAddConverterErr);
    return false;
  }
  if (FAILED(graph_->AddFilter(systemConverter_, kSystemConverterName))) {
    Append(error, kAddSystemConverterErr);
    return false;
  }
  renderer_.reset(new (std::nothrow) CVideoCaptureRender(kind_, notify_, fps));
  // The renderer's fitting buffer is sized here. A zero or negative width or height, or a buffer
  // that cannot be had, fails the build.
  if (!renderer_ || !renderer_->SetWantedSize(width, height)) {
    renderer_.reset();
    Append(error, kRenderBuildErr);
    return false;
  }
  if (FAILED(graph_->AddFilter(renderer_, kRenderName))) {
    Append(error, kAddRenderErr);
    return false;
  }
  // A null major type lets any of the camera's streams connect, through whichever added converter
  // bridges it.
  if (FAILED(graph_->RenderStream(nullptr, captureFilter_.get(), renderer_.get()))) {
    Append(error, kConnectErr);
    return false;
  }
  // wanted_ may hold the closest offered format rather than the request, so the two sizes logged
  // can differ.
  SC_LOG_INFO("CVideoCapture::BuildCameraGraph", "camera %s: %dx%d, delivered as %dx%d",
              name ? name : "(none)", wanted_.biWidth, wanted_.biHeight, width, height);
  return true;
}

std::shared_ptr<BaseFilter> CVideoCapture::FindVideoDevice(const std::wstring& name, bool nameGiven,
                                                           int nameId, size_t* count) {
  std::vector<DeviceMoniker> devices;
  std::vector<const DeviceMoniker*> matches;
  // Without a name there is no enumeration at all, so *count is 0 and no camera is returned. Only
  // S_OK counts as a successful enumeration; any other result, even a success code, leaves no
  // matches. An empty name matches every camera.
  if (nameGiven && EnumerateDevices(DeviceCategory::VideoInput, &devices) == S_OK) {
    for (const DeviceMoniker& d : devices) {
      // The whole name, as the manager counted it: two cameras that only share a beginning are
      // different devices.
      if (name.empty() || d.friendlyName == name) matches.push_back(&d);
    }
  }
  *count = matches.size();
  // The unsigned cast turns a negative nameId into a huge index. For example, -1 becomes
  // 4294967295, which is never below the count, so nullptr is returned.
  if (static_cast<unsigned>(nameId) >= matches.size()) return nullptr;
  std::shared_ptr<BaseFilter> filter;
  // Binding happens while devices is still alive, because matches points into it.
  if (FAILED(matches[static_cast<size_t>(nameId)]->Bind(&filter))) return nullptr;
  return filter;
}

bool CVideoCapture::SetCaptureFormat(int fps) {
  fps = std::max(fps, 1);
  // The interleaved stream's configuration is preferred; the video stream's is used only when
  // there is none.
  StreamConfig* config = FindStreamConfig(captureFilter_.get(), MajorType::Interleaved);
  if (!config) config = FindStreamConfig(captureFilter_.get(), MajorType::Video);
  if (!config) return false;
  MediaType mt;
  if (FAILED(config->GetFormat(&mt))) return false;
  BITMAPINFOHEADER* h = mt.VideoHeader();
  if (!h) return false;
  *mt.AvgTimePerFrame() = kUnitsPerSecond / fps;
  h->biWidth = wanted_.biWidth;
  h->biHeight = wanted_.biHeight;
  h->biBitCount = wanted_.biBitCount;
  h->biSizeImage = wanted_.biSizeImage;
  HRESULT hr = config->SetFormat(mt);
  // When the camera refuses the request, the closest offered format is tried and wanted_ takes its
  // header, so WantedFormat and the log report what the camera delivers. When no closest format is
  // found, hr stays the original refusal.
  if (FAILED(hr)) {
    MediaType closest;
    if (FindClosestFormat(wanted_.biWidth, wanted_.biHeight, &closest)) {
      hr = config->SetFormat(closest);
      wanted_ = *closest.VideoHeader();
    }
  }
  return SUCCEEDED(hr);
}

bool CVideoCapture::FindClosestFormat(int width, int height, MediaType* out) {
  BaseOutputPin* pin = FindCapturePin(captureFilter_.get());
  if (!pin) return false;
  std::vector<MediaType> types = pin->EnumMediaTypes();
  std::vector<int64_t> widths, heights;
  for (const MediaType& t : types) {
    if (const BITMAPINFOHEADER* h = t.VideoHeader()) {
      widths.push_back(h->biWidth);
      // A top-down picture carries its height negated; its size is the same.
      heights.push_back(std::abs(int64_t{h->biHeight}));
    }
  }
  if (widths.empty()) return false;
  std::sort(widths.begin(), widths.end());
  std::sort(heights.begin(), heights.end());
  // Width and height are picked independently: each is the smallest offered value not below the
  // wanted one, or the largest offered when all are below it.
  auto pick = [](const std::vector<int64_t>& sorted, int64_t wanted) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), wanted);
    return it == sorted.end() ? sorted.back() : *it;
  };
  // For example, with 640x480 and 1280x720 offered and 800x600 wanted, the picks are 1280 and 720.
  // The area is 921600, which matches 1280x720. Because only the area is compared, the first
  // format in pin order with that area is returned, whatever its shape.
  const int64_t area = pick(widths, width) * pick(heights, height);
  for (MediaType& t : types) {
    const BITMAPINFOHEADER* h = t.VideoHeader();
    if (h && int64_t{h->biWidth} * std::abs(int64_t{h->biHeight}) == area) {
      *out = std::move(t);
      return true;
    }
  }
  return false;
}

void CVideoCapture::FeedAudioLevel(const int16_t* samples, int length) {
  // Both meters read the same samples, and the louder result is the level.
  const float level =
      std::max(peakMeter_.UpdateLeft(samples, length), peakMeter_.UpdateRight(samples, length));
  level_ = level;
  // The level is forwarded only once a renderer exists; it is still stored in level_ before then.
  if (renderer_) renderer_->SetLevel(level);
}

void CVideoCapture::ShowLevelBar(bool& show) {
  // Before the renderer is built, the switch is ignored.
  if (renderer_) renderer_->ShowLevelBar(show);
}

void CVideoCapture::OnGraphMessage(long code, intptr_t, const std::wstring& text) {
  // Only graph error events are reported; every other event code is dropped.
  if (code != kGraphError) return;
  const std::string message = WideToUtf8(text);
  SC_LOG_INFO("CVideoCapture::OnGraphMessage", "%s", message.c_str());
  // Graph errors reach the listener with 0, while the camera-count notice uses 1.
  if (notify_) notify_->OnHDVideoCapNotify(message, 0);
}
