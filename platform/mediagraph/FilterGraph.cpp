// The graph: filter list, intelligent connect through added filters, state, event queue.
#include "platform/mediagraph/FilterGraph.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace mediagraph {

// Input pins and null pins are skipped; the first output pin that also implements StreamConfig
// wins, otherwise the first output pin seen is kept.
BaseOutputPin* FindCapturePin(BaseFilter* filter) {
  if (!filter) return nullptr;
  BaseOutputPin* first = nullptr;
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    BasePin* pin = filter->GetPin(i);
    if (!pin || pin->QueryDirection() != PinDirection::Output) continue;
    // The static_cast relies on a pin that reports Output being a BaseOutputPin.
    auto* out = static_cast<BaseOutputPin*>(pin);
    if (dynamic_cast<StreamConfig*>(out)) return out;
    if (!first) first = out;
  }
  return first;
}

StreamConfig* FindStreamConfig(BaseFilter* filter, MajorType majorType) {
  auto* config = dynamic_cast<StreamConfig*>(FindCapturePin(filter));
  if (!config) return nullptr;
  MediaType current;
  // A pin whose GetFormat fails counts as having no usable config.
  if (FAILED(config->GetFormat(&current))) return nullptr;
  if (majorType != MajorType::None && current.majortype != majorType) return nullptr;
  return config;
}

// If eventfd fails, eventFd_ stays negative: events still queue and GetEvent works, but
// GetEventHandle returns E_FAIL. Non-blocking, so the drain read in GetEvent never waits.
FilterGraph::FilterGraph() { eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Filters are stopped under the lock before any pin is disconnected, so no streaming thread
// delivers through a link being torn down.
FilterGraph::~FilterGraph() {
  std::lock_guard lock(controlMu_);
  StopLocked();
  for (auto& f : filters_) {
    for (int i = 0; i < f->GetPinCount(); ++i) {
      if (BasePin* pin = f->GetPin(i)) pin->Disconnect();
    }
    f->JoinGraph(nullptr, L"");
  }
  filters_.clear();
  if (eventFd_ >= 0) close(eventFd_);
}

HRESULT FilterGraph::AddFilter(const std::shared_ptr<BaseFilter>& filter,
                               const std::wstring& name) {
  if (!filter) return E_POINTER;
  std::lock_guard lock(controlMu_);
  // Adding a filter already in the graph is refused with the same code as adding while running.
  if (Contains(filter.get())) return VFW_E_WRONG_STATE;
  if (state_ != FilterState::Stopped) return VFW_E_WRONG_STATE;
  filter->JoinGraph(this, name);
  filters_.push_back(filter);
  return S_OK;
}

HRESULT FilterGraph::RemoveFilter(BaseFilter* filter) {
  std::lock_guard lock(controlMu_);
  auto it = std::find_if(filters_.begin(), filters_.end(),
                         [filter](const auto& f) { return f.get() == filter; });
  if (it == filters_.end()) return VFW_E_NOT_IN_GRAPH;
  if (state_ != FilterState::Stopped) return VFW_E_WRONG_STATE;
  // Each pin's peer is disconnected before the pin itself, so no filter left in the graph keeps a
  // link to the removed one.
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    BasePin* pin = filter->GetPin(i);
    if (!pin) continue;
    if (BasePin* peer = pin->ConnectedTo()) peer->Disconnect();
    pin->Disconnect();
  }
  filter->JoinGraph(nullptr, L"");
  filters_.erase(it);
  return S_OK;
}

std::vector<std::shared_ptr<BaseFilter>> FilterGraph::Filters() const {
  std::lock_guard lock(controlMu_);
  return filters_;
}

bool FilterGraph::Contains(BaseFilter* filter) const {
  return std::any_of(filters_.begin(), filters_.end(),
                     [filter](const auto& f) { return f.get() == filter; });
}

namespace {

// The peer is read before out is disconnected so both ends of the link can be released.
void DisconnectPair(BaseOutputPin* out) {
  if (!out) return;
  BasePin* peer = out->ConnectedTo();
  out->Disconnect();
  if (peer) peer->Disconnect();
}

}  // namespace

HRESULT FilterGraph::RenderStream(const MajorType* majorType, BaseFilter* source,
                                  BaseFilter* sink) {
  if (!source || !sink) return E_POINTER;
  std::lock_guard lock(controlMu_);
  if (!Contains(source) || !Contains(sink)) return VFW_E_NOT_IN_GRAPH;
  if (state_ != FilterState::Stopped) return VFW_E_WRONG_STATE;
  BaseOutputPin* out = FindCapturePin(source);
  // When the capture pin is already in use, another unconnected output pin of the source is tried
  // instead.
  if (out && out->IsConnected()) {
    out = static_cast<BaseOutputPin*>(FindUnconnectedPin(source, PinDirection::Output));
  }
  auto* in = static_cast<BaseInputPin*>(FindUnconnectedPin(sink, PinDirection::Input));
  if (!out || !in) return E_FAIL;

  if (SUCCEEDED(out->Connect(in, majorType))) return S_OK;
  // Only one bridge deep: each other filter with a free input and output pin is tried in the order
  // added. The source leg keeps the majorType limit, the sink leg has none, and a failed sink leg
  // undoes the source leg so the next candidate starts clean.
  for (const auto& bridge : filters_) {
    if (bridge.get() == source || bridge.get() == sink) continue;
    auto* bridgeIn =
        static_cast<BaseInputPin*>(FindUnconnectedPin(bridge.get(), PinDirection::Input));
    auto* bridgeOut =
        static_cast<BaseOutputPin*>(FindUnconnectedPin(bridge.get(), PinDirection::Output));
    if (!bridgeIn || !bridgeOut) continue;
    if (FAILED(out->Connect(bridgeIn, majorType))) continue;
    if (SUCCEEDED(bridgeOut->Connect(in, nullptr))) return S_OK;
    DisconnectPair(out);
  }
  return VFW_E_CANNOT_CONNECT;
}

// Picks, repeatedly, the first pending filter whose connected upstream filters are already ordered
// or not in the graph. Example: added R, C, S with S→C→R gives S, then C, then R.
std::vector<BaseFilter*> FilterGraph::UpstreamFirst() const {
  std::vector<BaseFilter*> pending;
  for (const auto& f : filters_) pending.push_back(f.get());
  std::vector<BaseFilter*> ordered;
  auto upstreamDone = [&](BaseFilter* f) {
    for (int i = 0; i < f->GetPinCount(); ++i) {
      BasePin* pin = f->GetPin(i);
      if (!pin || pin->QueryDirection() != PinDirection::Input || !pin->ConnectedTo()) continue;
      BaseFilter* up = pin->ConnectedTo()->Filter();
      if (std::find(ordered.begin(), ordered.end(), up) == ordered.end() &&
          std::find(pending.begin(), pending.end(), up) != pending.end()) {
        return false;
      }
    }
    return true;
  };
  while (!pending.empty()) {
    auto it = std::find_if(pending.begin(), pending.end(), upstreamDone);
    if (it == pending.end()) it = pending.begin();  // a cycle cannot be built; stay total anyway
    ordered.push_back(*it);
    pending.erase(it);
  }
  return ordered;
}

HRESULT FilterGraph::Pause() {
  std::lock_guard lock(controlMu_);
  std::vector<BaseFilter*> order = UpstreamFirst();
  // Like Run, sinks are paused first. On a failure every filter is stopped, including those not
  // yet paused, and the state becomes Stopped.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    HRESULT hr = (*it)->Pause();
    if (FAILED(hr)) {
      StopLocked();
      return hr;
    }
  }
  state_ = FilterState::Paused;
  return S_OK;
}

HRESULT FilterGraph::Run() {
  std::lock_guard lock(controlMu_);
  std::vector<BaseFilter*> order = UpstreamFirst();
  // Sinks first, so every filter is ready before a source starts to deliver.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    // Each filter is paused before it runs, so a stopped filter passes through Paused on its way
    // to Running.
    HRESULT hr = (*it)->Pause();
    if (SUCCEEDED(hr)) hr = (*it)->Run();
    if (FAILED(hr)) {
      StopLocked();
      return hr;
    }
  }
  state_ = FilterState::Running;
  return S_OK;
}

HRESULT FilterGraph::Stop() {
  std::lock_guard lock(controlMu_);
  return StopLocked();
}

HRESULT FilterGraph::StopLocked() {
  // Sources first: their streaming threads end (joined) before the filters downstream stop, so no
  // delivery meets a half-stopped filter and none happens after Stop.
  HRESULT result = S_OK;
  for (BaseFilter* f : UpstreamFirst()) {
    HRESULT hr = f->Stop();
    // Every filter is stopped even after a failure; only the first failure is returned, and the
    // state becomes Stopped regardless.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  state_ = FilterState::Stopped;
  return result;
}

FilterState FilterGraph::State() const {
  std::lock_guard lock(controlMu_);
  return state_;
}

HRESULT FilterGraph::GetDuration(LONGLONG* duration) {
  if (!duration) return E_POINTER;
  return E_NOTIMPL;
}

HRESULT FilterGraph::SetPositions(LONGLONG*, LONGLONG*) { return E_NOTIMPL; }

// A null clock is accepted as a no-op; any real clock is refused.
HRESULT FilterGraph::SetSyncSource(const void* clock) { return clock ? E_NOTIMPL : S_OK; }

HRESULT FilterGraph::GetEventHandle(int* fd) {
  if (!fd) return E_POINTER;
  if (eventFd_ < 0) return E_FAIL;
  *fd = eventFd_;
  return S_OK;
}

void FilterGraph::NotifyEvent(long code, intptr_t param1, intptr_t param2) {
  std::lock_guard lock(eventMu_);
  // A full queue drops the new event and keeps the older ones.
  if (events_.size() >= kMaxQueuedEvents) {
    ++dropped_;
    return;
  }
  events_.push_back({code, param1, param2});
  // The eventfd is written only when the queue goes from empty to one, so it stays readable until
  // GetEvent empties the queue. Example: three events cause one write, and the fd clears on the
  // third GetEvent.
  if (events_.size() == 1 && eventFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(eventFd_, &one, sizeof one);
  }
  eventCv_.notify_all();
}

HRESULT FilterGraph::GetEvent(long* code, intptr_t* param1, intptr_t* param2, int timeoutMs) {
  if (!code || !param1 || !param2) return E_POINTER;
  std::unique_lock lock(eventMu_);
  // A negative timeout acts as 0: the queue is checked once without waiting.
  if (!eventCv_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                         [this] { return !events_.empty(); })) {
    return E_ABORT;
  }
  Event e = events_.front();
  events_.pop_front();
  if (events_.empty() && eventFd_ >= 0) {
    uint64_t value = 0;
    // Reading a non-semaphore eventfd resets its counter to zero, making the handle unreadable
    // again.
    [[maybe_unused]] ssize_t n = read(eventFd_, &value, sizeof value);
  }
  *code = e.code;
  *param1 = e.param1;
  *param2 = e.param2;
  return S_OK;
}

// Event parameters here are plain integers, so there is nothing to free.
HRESULT FilterGraph::FreeEventParams(long, intptr_t, intptr_t) { return S_OK; }

uint64_t FilterGraph::DroppedEvents() const {
  std::lock_guard lock(eventMu_);
  return dropped_;
}

}  // namespace mediagraph
