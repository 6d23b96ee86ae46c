// Building and running a preview graph.
#include "engine/VMRFilterGraph.h"

#include <new>

#include "platform/mediagraph/ClassFactory.h"

using namespace mediagraph;

namespace {

// The style the renderer's window is given: a child that leaves its siblings and children alone.
constexpr long WS_CHILD = 0x40000000L;
constexpr long WS_CLIPSIBLINGS = 0x04000000L;
constexpr long WS_CLIPCHILDREN = 0x02000000L;

// Failure texts of the build. The graph layer needs no per-thread set-up, no separate builder and
// no interface queries, so those steps cannot fail here.
[[maybe_unused]] constexpr wchar_t kComInitErr[] = L"Com初始化错误";
constexpr wchar_t kGraphErr[] = L"Create FilterGraph error";
[[maybe_unused]] constexpr wchar_t kBuilderErr[] = L"Create CaptureGraphBuilder2 error";
[[maybe_unused]] constexpr wchar_t kSetGraphErr[] = L"SetFiltergraph error";
[[maybe_unused]] constexpr wchar_t kControlErr[] = L"QueryInterface IMediaControl error";
[[maybe_unused]] constexpr wchar_t kEventErr[] = L"QueryInterface IMediaEventEx error";
[[maybe_unused]] constexpr wchar_t kSeekingErr[] = L"QueryInterface IMediaSeeking error";
constexpr wchar_t kNoMemoryErr[] = L"VMRFilterGraph 内存不足";
constexpr wchar_t kAddSourceErr[] = L"VMRFilterGraph Add PlayFilter Filter error";
constexpr wchar_t kCreateConverterErr[] = L"VMRFilterGraph Create ColorSpaceConverter Filter Error";
constexpr wchar_t kAddConverterErr[] = L"VMRFilterGraph Add ColorSpaceConverter error";
constexpr wchar_t kCreateRendererErr[] = L"VMRFilterGraph Create VMR Filter Error";
constexpr wchar_t kAddRendererErr[] = L"VMRFilterGraph Add VMRFilter error";
constexpr wchar_t kConnectErr[] = L"VMRFilterGraph PlayFilter VMRFilter Connect error";

HRESULT Fail(HRESULT hr, const wchar_t* text, std::wstring* error) {
  if (error) error->append(text);
  return hr;
}

}  // namespace

CVMRFilterGraph::CVMRFilterGraph() = default;

// Members are destroyed after this body in reverse order of declaration, so the graph is stopped
// before source_ drops its reference and before graph_ releases the filters.
CVMRFilterGraph::~CVMRFilterGraph() {
  if (graph_) graph_->Stop();
}

HRESULT CVMRFilterGraph::Build(int frameLimit, const BITMAPINFOHEADER& header, WindowHandle window,
                               int width, int height, std::wstring* error) {
  // The graph is created first, and every later step adds to it. A failure at any later step
  // leaves graph_ and source_ set to what was built up to that point.
  graph_.reset(new (std::nothrow) FilterGraph());
  if (!graph_) return Fail(E_OUTOFMEMORY, kGraphErr, error);

  // The source is shared with the graph, so source_ stays usable by SetFrame for as long as this
  // object holds it.
  source_.reset(new (std::nothrow) CPlayFilter(frameLimit, header));
  if (!source_) return Fail(E_OUTOFMEMORY, kNoMemoryErr, error);
  HRESULT hr = graph_->AddFilter(source_, L"PlayFilter");
  if (FAILED(hr)) return Fail(hr, kAddSourceErr, error);

  std::shared_ptr<BaseFilter> converter;
  // The converter is added to the graph before RenderStream runs, so the connection from source to
  // renderer can pass through it when their formats differ.
  hr = CreateFilterByClassId(CLSID_ColorSpaceConverter, &converter);
  if (FAILED(hr)) return Fail(hr, kCreateConverterErr, error);
  hr = graph_->AddFilter(converter, L"ColorSpaceConverter");
  if (FAILED(hr)) return Fail(hr, kAddConverterErr, error);

  std::shared_ptr<BaseFilter> renderer;
  hr = CreateFilterByClassId(CLSID_VideoMixingRenderer9, &renderer);
  if (FAILED(hr)) return Fail(hr, kCreateRendererErr, error);
  hr = graph_->AddFilter(renderer, L"VMRFilter");
  if (FAILED(hr)) return Fail(hr, kAddRendererErr, error);

  const MajorType video = MajorType::Video;
  // Only the video major type is rendered, from the source's output to this renderer. Any failure
  // to find a path ends the build with kConnectErr.
  hr = graph_->RenderStream(&video, source_.get(), renderer.get());
  if (FAILED(hr)) return Fail(hr, kConnectErr, error);
  // No clock: each picture shows the moment it is delivered.
  graph_->SetSyncSource(nullptr);

  // Unlike the steps before it, a renderer without the window interface returns E_NOINTERFACE and
  // appends no text. The pointer is borrowed: it is valid only while graph_ holds the renderer.
  videoWindow_ = dynamic_cast<VideoWindow*>(renderer.get());
  if (!videoWindow_) return E_NOINTERFACE;
  // The owner is set before the child style and the position, so the position is taken within the
  // owner window. The owner also receives the renderer's window messages.
  videoWindow_->SetOwner(window);
  videoWindow_->SetWindowStyle(WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
  videoWindow_->SetMessageDrain(window);
  videoWindow_->SetVisible(true);
  // A successful build reports the result of this last window call. The picture fills the window
  // from its top-left corner, for example 0,0 to 640x480.
  return videoWindow_->SetWindowPosition(0, 0, width, height);
}

// E_UNEXPECTED only when Build never got as far as creating the graph.
HRESULT CVMRFilterGraph::Run() { return graph_ ? graph_->Run() : E_UNEXPECTED; }

HRESULT CVMRFilterGraph::Stop() { return graph_ ? graph_->Stop() : E_UNEXPECTED; }

bool CVMRFilterGraph::SetFrame(const uint8_t* data, int length) {
  // False both when no source was built and when the source's output pin refuses the data.
  return source_ && source_->OutputPin()->SetFrame(data, length);
}
