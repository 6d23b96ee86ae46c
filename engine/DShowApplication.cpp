// The graph owner: set-up, run and stop, and the event thread.
#include "engine/DShowApplication.h"

#include <new>

#include "engine/GraphEventLoop.h"
#include "engine/LogWriter.h"

using namespace mediagraph;

namespace {

// Failure texts of the set-up. The graph layer needs no per-thread set-up, no separate builder
// and no interface queries, so only the graph's own creation can fail here.
[[maybe_unused]] constexpr char kComInitErr[] = "Dorvex VideoCapture Com初始化错误";
constexpr char kGraphErr[] = "Dorvex VideoCapture Create FilterGraph error";
[[maybe_unused]] constexpr char kBuilderErr[] =
    "Dorvex VideoCapture Create CaptureGraphBuilder2  error";
[[maybe_unused]] constexpr char kSetGraphErr[] = "Dorvex VideoCapture SetFiltergraph error";
[[maybe_unused]] constexpr char kControlErr[] =
    "Dorvex VideoCapture QueryInterface IMediaControl error";
[[maybe_unused]] constexpr char kEventErr[] =
    "Dorvex VideoCapture QueryInterface IMediaEventEx error";
[[maybe_unused]] constexpr char kSeekingErr[] =
    "Dorvex VideoCapture QueryInterface IMediaSeeking error";
// Reports.
constexpr wchar_t kRunErr[] = L"Run Error";
constexpr wchar_t kStopErr[] = L"Stop Error";
constexpr wchar_t kEventHandleErr[] = L"DShowApplication GetEventHandle Error";
constexpr wchar_t kAbort[] = L"DShowApplication Error";

}  // namespace

CDShowApplication::~CDShowApplication() {
  // Owners stop the event thread before their own members go; this only covers an owner that
  // never set up.
  StopEventThread();
  ReleaseGraph();
}

bool CDShowApplication::SetUpGraph(std::string* error) {
  graph_.reset(new (std::nothrow) FilterGraph());
  if (!graph_) {
    if (error) error->append(kGraphErr);
    return false;
  }
  // No registration in a table of running graphs: other processes have no business driving it.
  running_ = true;
  if (!CTVThread::Start()) SC_LOG_INFO("CDShowApplication::SetUpGraph", "no event thread");
  return true;
}

void CDShowApplication::StopEventThread() {
  running_ = false;
  StopThread();
}

void CDShowApplication::ReleaseGraph() { graph_.reset(); }

bool CDShowApplication::Run() {
  const HRESULT hr = graph_ ? graph_->Run() : E_UNEXPECTED;
  if (FAILED(hr)) {
    OnGraphMessage(kGraphError, hr, FormatGraphError(kRunErr, hr));
    return false;
  }
  return true;
}

bool CDShowApplication::Stop() {
  const HRESULT hr = graph_ ? graph_->Stop() : E_UNEXPECTED;
  // A live graph has no duration, so there is nothing to rewind; a graph that had one would be.
  LONGLONG duration = 0;
  if (graph_ && SUCCEEDED(graph_->GetDuration(&duration))) {
    LONGLONG current = 0;
    graph_->SetPositions(&current, &duration);
  }
  if (FAILED(hr)) {
    OnGraphMessage(kGraphError, hr, FormatGraphError(kStopErr, hr));
    return false;
  }
  return true;
}

int CDShowApplication::ThreadProcMain() {
  FilterGraph* graph = graph_.get();
  int fd = -1;
  const HRESULT hr = graph ? graph->GetEventHandle(&fd) : E_UNEXPECTED;
  if (FAILED(hr)) {
    fd = -1;
    OnGraphMessage(kGraphError, hr, FormatGraphError(kEventHandleErr, hr));
  }
  RunGraphEventLoop(graph, fd, running_,
                    [this](intptr_t param) { OnGraphMessage(kGraphError, param, kAbort); });
  return 0;
}
