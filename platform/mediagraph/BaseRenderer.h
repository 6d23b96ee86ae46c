// BaseRenderer: a sink filter with one input pin that renders each sample as it arrives, on the
// streaming thread that delivers it. There is no reference clock: the engine's sinks take live
// capture samples stamped "now", for which rendering on arrival is what scheduling by time would
// do. Stop waits for a sample being rendered (receive lock), so none is rendered afterwards.
#pragma once

#include <memory>
#include <mutex>

#include "platform/mediagraph/BaseFilter.h"

namespace mediagraph {

class BaseRenderer : public BaseFilter {
 public:
  BaseRenderer(const GUID& classId, std::wstring name);
  ~BaseRenderer() override;

  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override;
  BaseInputPin* InputPin() const;

  HRESULT Stop() override;

  virtual HRESULT CheckMediaType(const MediaType& mt) = 0;
  virtual HRESULT SetMediaType(const MediaType& mt);
  virtual HRESULT DoRenderSample(MediaSample* sample) = 0;
  // End of stream posts EC_COMPLETE to the graph.
  virtual HRESULT EndOfStream();

  virtual HRESULT Receive(MediaSample* sample);

 private:
  class InputPinImpl;
  std::mutex receiveLock_;
  std::unique_ptr<InputPinImpl> input_;
};

}  // namespace mediagraph
