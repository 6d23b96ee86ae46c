// Transform filter base: pins that forward type questions to the filter, and Receive.
#include "platform/mediagraph/TransformFilter.h"

namespace mediagraph {

// Each override lets the base pin handle the call first. The filter sees it only when the base
// succeeds.
class TransformFilter::InputPinImpl : public BaseInputPin {
 public:
  explicit InputPinImpl(TransformFilter* f) : BaseInputPin(f, L"XForm In"), owner_(f) {}
  HRESULT CheckMediaType(const MediaType& mt) override { return owner_->CheckInputType(mt); }
  HRESULT SetMediaType(const MediaType& mt) override {
    HRESULT hr = BaseInputPin::SetMediaType(mt);
    return SUCCEEDED(hr) ? owner_->SetMediaType(PinDirection::Input, mt) : hr;
  }
  HRESULT Receive(MediaSample* sample) override {
    HRESULT hr = BaseInputPin::Receive(sample);
    return FAILED(hr) ? hr : owner_->Receive(sample);
  }
  HRESULT EndOfStream() override {
    HRESULT hr = BaseInputPin::EndOfStream();
    // End of stream passes straight to the output pin on the same thread.
    return FAILED(hr) ? hr : owner_->OutputPin()->DeliverEndOfStream();
  }

 private:
  TransformFilter* owner_;
};

class TransformFilter::OutputPinImpl : public BaseOutputPin {
 public:
  explicit OutputPinImpl(TransformFilter* f) : BaseOutputPin(f, L"XForm Out"), owner_(f) {}
  HRESULT CheckConnect(BasePin* peer) override {
    // Output types derive from the input type: connect the input first.
    if (!owner_->InputPin()->IsConnected()) return E_UNEXPECTED;
    return BaseOutputPin::CheckConnect(peer);
  }
  // Output types are judged against the input's connection type. Without one, every output type is
  // refused.
  HRESULT CheckMediaType(const MediaType& mt) override {
    MediaType in;
    if (owner_->InputPin()->ConnectionMediaType(&in) != S_OK) return E_UNEXPECTED;
    return owner_->CheckTransform(in, mt);
  }
  HRESULT GetMediaType(int position, MediaType* mt) override {
    return owner_->GetMediaType(position, mt);
  }
  HRESULT SetMediaType(const MediaType& mt) override {
    HRESULT hr = BaseOutputPin::SetMediaType(mt);
    return SUCCEEDED(hr) ? owner_->SetMediaType(PinDirection::Output, mt) : hr;
  }
  HRESULT DecideBufferSize(MemAllocator* allocator, AllocatorProperties* request) override {
    return owner_->DecideBufferSize(allocator, request);
  }

 private:
  TransformFilter* owner_;
};

TransformFilter::TransformFilter(const GUID& classId, std::wstring name)
    : BaseFilter(classId, std::move(name)),
      input_(std::make_unique<InputPinImpl>(this)),
      output_(std::make_unique<OutputPinImpl>(this)) {}

TransformFilter::~TransformFilter() = default;

BasePin* TransformFilter::GetPin(int n) {
  if (n == 0) return input_.get();
  if (n == 1) return output_.get();
  return nullptr;
}

BaseInputPin* TransformFilter::InputPin() const { return input_.get(); }
BaseOutputPin* TransformFilter::OutputPin() const { return output_.get(); }

// The default accepts every connection type.
HRESULT TransformFilter::SetMediaType(PinDirection, const MediaType&) { return S_OK; }

HRESULT TransformFilter::Stop() {
  // A filter that is already stopped returns without touching the output pin.
  if (state_.load() == FilterState::Stopped) return S_OK;
  // Decommitting first wakes a Receive that waits for an output buffer; taking the streaming lock
  // then waits for a Receive in progress, and the stopped state refuses every later one.
  output_->Inactive();
  std::lock_guard lock(streamingLock_);
  return BaseFilter::Stop();
}

HRESULT TransformFilter::Receive(MediaSample* sample) {
  // The lock is held through GetDeliveryBuffer, Transform and Deliver. This is what lets Stop wait
  // for a Receive already in progress.
  std::lock_guard lock(streamingLock_);
  if (state_.load() == FilterState::Stopped) return VFW_E_WRONG_STATE;
  SampleRef out;
  HRESULT hr = output_->GetDeliveryBuffer(&out);
  if (FAILED(hr)) return hr;
  hr = Transform(sample, out.get());
  // A skipped sample is reported upstream as success, so streaming continues and the output buffer
  // is not delivered.
  if (hr == S_FALSE) return S_OK;
  if (FAILED(hr)) return hr;
  return output_->Deliver(out.get());
}

}  // namespace mediagraph
