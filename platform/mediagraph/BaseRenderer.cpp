// Renderer base: the input pin forwards to the filter; samples render on arrival.
#include "platform/mediagraph/BaseRenderer.h"

namespace mediagraph {

// Runs the base pin checks first and only then hands the call to the renderer. The renderer
// therefore sees only samples that arrive while the pin is connected and the filter is not
// stopped.
class BaseRenderer::InputPinImpl : public BaseInputPin {
 public:
  explicit InputPinImpl(BaseRenderer* f) : BaseInputPin(f, L"In"), owner_(f) {}
  HRESULT CheckMediaType(const MediaType& mt) override { return owner_->CheckMediaType(mt); }
  // The renderer may refuse the type; the pin records the type only when the renderer accepts it.
  HRESULT SetMediaType(const MediaType& mt) override {
    HRESULT hr = owner_->SetMediaType(mt);
    return FAILED(hr) ? hr : BaseInputPin::SetMediaType(mt);
  }
  HRESULT Receive(MediaSample* sample) override {
    HRESULT hr = BaseInputPin::Receive(sample);
    return FAILED(hr) ? hr : owner_->Receive(sample);
  }
  HRESULT EndOfStream() override {
    HRESULT hr = BaseInputPin::EndOfStream();
    return FAILED(hr) ? hr : owner_->EndOfStream();
  }

 private:
  BaseRenderer* owner_;
};

BaseRenderer::BaseRenderer(const GUID& classId, std::wstring name)
    : BaseFilter(classId, std::move(name)), input_(std::make_unique<InputPinImpl>(this)) {}

BaseRenderer::~BaseRenderer() = default;

BasePin* BaseRenderer::GetPin(int n) { return n == 0 ? input_.get() : nullptr; }

BaseInputPin* BaseRenderer::InputPin() const { return input_.get(); }

HRESULT BaseRenderer::SetMediaType(const MediaType&) { return S_OK; }

HRESULT BaseRenderer::Stop() {
  std::lock_guard lock(receiveLock_);
  return BaseFilter::Stop();
}

// Shares receiveLock_ with Stop. The state is checked again under the lock because Stop may run
// between the pin's check and this point.
HRESULT BaseRenderer::Receive(MediaSample* sample) {
  std::lock_guard lock(receiveLock_);
  if (state_.load() == FilterState::Stopped) return VFW_E_WRONG_STATE;
  return DoRenderSample(sample);
}

// The result of NotifyEvent (E_UNEXPECTED outside a graph) is ignored, so end of stream returns
// S_OK.
HRESULT BaseRenderer::EndOfStream() {
  NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

}  // namespace mediagraph
