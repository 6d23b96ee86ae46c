// Base behaviours of filters and pins: connection, allocator negotiation, state, delivery.
#include "platform/mediagraph/BaseFilter.h"

namespace mediagraph {

// ---- BasePin ----

BasePin::BasePin(BaseFilter* filter, std::wstring name, PinDirection direction)
    : filter_(filter), name_(std::move(name)), direction_(direction) {}

BasePin::~BasePin() = default;

// On an unconnected pin the output is also reset to an empty MediaType, besides returning
// VFW_E_NOT_CONNECTED, so a caller that ignores the code reads no leftover type.
HRESULT BasePin::ConnectionMediaType(MediaType* out) const {
  if (!out) return E_POINTER;
  if (!connected_) {
    *out = MediaType{};
    return VFW_E_NOT_CONNECTED;
  }
  *out = mt_;
  return S_OK;
}

std::vector<MediaType> BasePin::EnumMediaTypes() {
  std::vector<MediaType> types;
  // Bounded, so a pin that never says "no more" cannot hang the connection.
  constexpr int kMaxTypes = 1024;
  // Asks GetMediaType for positions 0, 1, 2 and so on, and stops at the first answer other than
  // S_OK. VFW_S_NO_MORE_ITEMS and any error both end the list, and the collected types keep
  // position order.
  for (int i = 0; i < kMaxTypes; ++i) {
    MediaType mt;
    if (GetMediaType(i, &mt) != S_OK) break;
    types.push_back(std::move(mt));
  }
  return types;
}

// Base pins offer no types and leave mt untouched, so EnumMediaTypes of a pin that does not
// override this returns an empty list.
HRESULT BasePin::GetMediaType(int position, MediaType*) {
  return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT BasePin::SetMediaType(const MediaType& mt) {
  mt_ = mt;
  return S_OK;
}

// The base only requires pins of opposite direction. Overrides add their checks here, and these
// run before any media type is looked at, both in ReceiveConnection and in Connect.
HRESULT BasePin::CheckConnect(BasePin* peer) {
  if (!peer) return E_POINTER;
  if (peer->QueryDirection() == direction_) return VFW_E_CANNOT_CONNECT;
  return S_OK;
}

HRESULT BasePin::CompleteConnect(BasePin*) { return S_OK; }

HRESULT BasePin::BreakConnect() { return S_OK; }

// BreakConnect runs before the peer pointer and the type are cleared, so an override can still see
// both. Only this side is cleared; the peer keeps its pointer until it is disconnected too.
HRESULT BasePin::Disconnect() {
  if (!connected_) return S_FALSE;
  if (filter_->State() != FilterState::Stopped) return VFW_E_WRONG_STATE;
  BreakConnect();
  connected_ = nullptr;
  mt_ = MediaType{};
  return S_OK;
}

// ---- BaseInputPin ----

BaseInputPin::BaseInputPin(BaseFilter* filter, std::wstring name)
    : BasePin(filter, std::move(name), PinDirection::Input) {}

HRESULT BaseInputPin::ReceiveConnection(BasePin* connector, const MediaType& mt) {
  if (!connector) return E_POINTER;
  if (connected_) return VFW_E_ALREADY_CONNECTED;
  if (filter_->State() != FilterState::Stopped) return VFW_E_WRONG_STATE;
  HRESULT hr = CheckConnect(connector);
  if (FAILED(hr)) return hr;
  hr = CheckMediaType(mt);
  // A success other than S_OK, such as S_FALSE, counts as a refusal and becomes
  // VFW_E_TYPE_NOT_ACCEPTED.
  if (hr != S_OK) return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
  // Set before SetMediaType and CompleteConnect so that their overrides can read the peer.
  connected_ = connector;
  hr = SetMediaType(mt);
  if (SUCCEEDED(hr)) hr = CompleteConnect(connector);
  // Any failure undoes everything taken so far, leaving the pin unconnected with an empty type.
  // The failing code is returned.
  if (FAILED(hr)) {
    BreakConnect();
    connected_ = nullptr;
    mt_ = MediaType{};
  }
  return hr;
}

// Paused counts as streaming as well as Running, so samples pushed while paused pass the base
// checks.
HRESULT BaseInputPin::CheckStreaming() const {
  if (!connected_) return VFW_E_NOT_CONNECTED;
  if (filter_->State() == FilterState::Stopped) return VFW_E_WRONG_STATE;
  return S_OK;
}

HRESULT BaseInputPin::Receive(MediaSample* sample) {
  if (!sample) return E_POINTER;
  return CheckStreaming();
}

HRESULT BaseInputPin::EndOfStream() { return CheckStreaming(); }

// Created on the first call and kept until BreakConnect, so repeated calls return the same
// allocator.
std::shared_ptr<MemAllocator> BaseInputPin::GetAllocator() {
  if (!allocator_) allocator_ = MemAllocator::Create();
  return allocator_;
}

HRESULT BaseInputPin::GetAllocatorRequirements(AllocatorProperties*) { return E_NOTIMPL; }

// Stores whatever allocator the output pin settled on, which may differ from the one GetAllocator
// offered.
HRESULT BaseInputPin::NotifyAllocator(const std::shared_ptr<MemAllocator>& allocator) {
  allocator_ = allocator;
  return S_OK;
}

// Drops only this pin's reference. The output pin holds its own and decommits it in its
// BreakConnect.
HRESULT BaseInputPin::BreakConnect() {
  allocator_.reset();
  return S_OK;
}

// ---- BaseOutputPin ----

BaseOutputPin::BaseOutputPin(BaseFilter* filter, std::wstring name)
    : BasePin(filter, std::move(name), PinDirection::Output) {}

HRESULT BaseOutputPin::Connect(BaseInputPin* receiver, const MajorType* majorType) {
  if (!receiver) return E_POINTER;
  if (connected_ || receiver->IsConnected()) return VFW_E_ALREADY_CONNECTED;
  if (filter_->State() != FilterState::Stopped ||
      receiver->Filter()->State() != FilterState::Stopped) {
    return VFW_E_WRONG_STATE;
  }
  HRESULT hr = CheckConnect(receiver);
  if (FAILED(hr)) return hr;

  // Candidates are this pin's types first, then the receiver's, so the output's preferences are
  // tried first.
  std::vector<MediaType> candidates = EnumMediaTypes();
  for (MediaType& mt : receiver->EnumMediaTypes()) candidates.push_back(std::move(mt));
  // If every candidate is refused only for its type, or there are none, the result stays
  // VFW_E_NO_ACCEPTABLE_TYPES. Otherwise the latest other failure wins. Example: type A is
  // refused, B fails DecideBufferSize with E_FAIL, and C is refused; the result is E_FAIL.
  HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
  for (const MediaType& mt : candidates) {
    if (majorType && *majorType != MajorType::None && mt.majortype != *majorType) continue;
    hr = AttemptConnection(receiver, mt);
    if (SUCCEEDED(hr)) return S_OK;
    // A failure after both pins took the type (buffers, completion) says more than "no type".
    if (hr != VFW_E_TYPE_NOT_ACCEPTED && hr != E_INVALIDARG) last = hr;
  }
  return last;
}

HRESULT BaseOutputPin::AttemptConnection(BaseInputPin* receiver, const MediaType& mt) {
  // Any non-S_OK answer becomes VFW_E_TYPE_NOT_ACCEPTED, which Connect treats as a plain type
  // refusal.
  if (CheckMediaType(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = receiver->ReceiveConnection(this, mt);
  if (FAILED(hr)) return hr;
  // The receiver has already connected its side. Only now does this pin record the peer, the type
  // and the allocator, and complete the connection.
  connected_ = receiver;
  inputPeer_ = receiver;
  hr = SetMediaType(mt);
  if (SUCCEEDED(hr)) hr = DecideAllocator(receiver);
  if (SUCCEEDED(hr)) hr = CompleteConnect(receiver);
  if (FAILED(hr)) {
    BreakConnect();
    connected_ = nullptr;
    inputPeer_ = nullptr;
    mt_ = MediaType{};
    // Undoes the receiver's side as well. This relies on the receiver's filter still being
    // stopped, as Connect checked.
    receiver->Disconnect();
    return hr;
  }
  return S_OK;
}

HRESULT BaseOutputPin::DecideAllocator(BaseInputPin* receiver) {
  AllocatorProperties props;
  // Falls back to default properties when the receiver states no needs, and to a new allocator
  // when it offers none.
  if (FAILED(receiver->GetAllocatorRequirements(&props))) props = AllocatorProperties{};
  std::shared_ptr<MemAllocator> allocator = receiver->GetAllocator();
  if (!allocator) allocator = MemAllocator::Create();
  HRESULT hr = DecideBufferSize(allocator.get(), &props);
  if (FAILED(hr)) return hr;
  hr = receiver->NotifyAllocator(allocator);
  if (FAILED(hr)) return hr;
  // Kept only after both DecideBufferSize and the receiver's NotifyAllocator succeed, so a failure
  // leaves this pin without the new allocator.
  allocator_ = std::move(allocator);
  return S_OK;
}

HRESULT BaseOutputPin::BreakConnect() {
  // Decommitted explicitly because the allocator is shared and can outlive this reference.
  // Clearing inputPeer_ makes Deliver answer VFW_E_NOT_CONNECTED; connected_ is cleared by the
  // caller.
  if (allocator_) allocator_->Decommit();
  allocator_.reset();
  inputPeer_ = nullptr;
  return S_OK;
}

HRESULT BaseOutputPin::GetDeliveryBuffer(SampleRef* out) {
  if (!out) return E_POINTER;
  // No allocator exists until a connection has negotiated one.
  if (!allocator_) return VFW_E_NO_ALLOCATOR;
  return allocator_->GetBuffer(out);
}

HRESULT BaseOutputPin::Deliver(MediaSample* sample) {
  // Delivery is synchronous, so the result is the receiver's own answer to the sample.
  BaseInputPin* peer = inputPeer_;
  if (!peer) return VFW_E_NOT_CONNECTED;
  return peer->Receive(sample);
}

HRESULT BaseOutputPin::DeliverEndOfStream() {
  BaseInputPin* peer = inputPeer_;
  if (!peer) return VFW_E_NOT_CONNECTED;
  return peer->EndOfStream();
}

HRESULT BaseOutputPin::Active() {
  // An unconnected pin has nothing to commit. A connected pin without an allocator fails, so Pause
  // leaves the filter stopped.
  if (!allocator_) return connected_ ? VFW_E_NO_ALLOCATOR : S_OK;
  return allocator_->Commit();
}

HRESULT BaseOutputPin::Inactive() {
  if (!allocator_) return S_OK;
  return allocator_->Decommit();
}

// ---- BaseFilter ----

BaseFilter::BaseFilter(const GUID& classId, std::wstring name)
    : classId_(classId), name_(std::move(name)) {}

BaseFilter::~BaseFilter() = default;

std::wstring BaseFilter::Name() const {
  std::lock_guard lock(graphMu_);
  return name_;
}

HRESULT BaseFilter::Stop() {
  // exchange writes Stopped first and returns the previous state. A repeated Stop therefore
  // returns S_OK without touching the pins, and incoming samples fail CheckStreaming while the
  // pins are still being deactivated.
  if (state_.exchange(FilterState::Stopped) == FilterState::Stopped) return S_OK;
  HRESULT result = S_OK;
  for (int i = 0; i < GetPinCount(); ++i) {
    BasePin* pin = GetPin(i);
    if (!pin || !pin->IsConnected()) continue;
    // Every connected pin is deactivated even after an earlier failure; the first failure is the
    // one returned.
    HRESULT hr = pin->Inactive();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

HRESULT BaseFilter::Pause() {
  // From Stopped, connected pins are activated in index order. If pin k fails, the connected pins
  // before k are deactivated again. From Paused or Running, only the state changes.
  if (state_.load() == FilterState::Stopped) {
    int activated = 0;
    const int count = GetPinCount();
    for (; activated < count; ++activated) {
      BasePin* pin = GetPin(activated);
      if (!pin || !pin->IsConnected()) continue;
      HRESULT hr = pin->Active();
      if (FAILED(hr)) {
        for (int i = 0; i < activated; ++i) {
          BasePin* done = GetPin(i);
          if (done && done->IsConnected()) done->Inactive();
        }
        return hr;
      }
    }
  }
  // Set only after all connected pins are active, so a failure above leaves the state Stopped.
  state_ = FilterState::Paused;
  return S_OK;
}

HRESULT BaseFilter::Run() {
  // Starting from Stopped goes through Pause so the pins get activated. From Paused only the state
  // changes.
  if (state_.load() == FilterState::Stopped) {
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  state_ = FilterState::Running;
  return S_OK;
}

HRESULT BaseFilter::NotifyEvent(long code, intptr_t param1, intptr_t param2) {
  // The sink is called with graphMu_ held, so it must not call Name, NotifyEvent or JoinGraph on
  // this filter.
  std::lock_guard lock(graphMu_);
  if (!graph_) return E_UNEXPECTED;
  graph_->NotifyEvent(code, param1, param2);
  return S_OK;
}

void BaseFilter::JoinGraph(GraphEventSink* graph, const std::wstring& name) {
  std::lock_guard lock(graphMu_);
  graph_ = graph;
  // Leaving the graph (null) keeps the last name; only joining replaces it.
  if (graph) name_ = name;
}

BasePin* FindUnconnectedPin(BaseFilter* filter, PinDirection direction) {
  if (!filter) return nullptr;
  // Scans in index order and skips null pins, so the lowest-numbered free pin of that direction is
  // returned.
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    BasePin* pin = filter->GetPin(i);
    if (pin && pin->QueryDirection() == direction && !pin->IsConnected()) return pin;
  }
  return nullptr;
}

}  // namespace mediagraph
