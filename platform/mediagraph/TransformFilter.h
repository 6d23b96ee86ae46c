// TransformFilter: one input pin, one output pin; each received sample is transformed into a new
// sample from the output allocator and delivered on the same streaming thread. Threads: media-type
// operations on the control thread while connecting; Receive/Transform on the streaming thread;
// Stop waits for a Receive in progress (streaming lock).
#pragma once

#include <memory>
#include <mutex>

#include "platform/mediagraph/BaseFilter.h"

namespace mediagraph {

class TransformFilter : public BaseFilter {
 public:
  TransformFilter(const GUID& classId, std::wstring name);
  ~TransformFilter() override;

  int GetPinCount() override { return 2; }
  BasePin* GetPin(int n) override;
  BaseInputPin* InputPin() const;
  BaseOutputPin* OutputPin() const;

  HRESULT Stop() override;

  // What a derived filter provides.
  virtual HRESULT CheckInputType(const MediaType& in) = 0;
  virtual HRESULT CheckTransform(const MediaType& in, const MediaType& out) = 0;
  virtual HRESULT DecideBufferSize(MemAllocator* allocator, AllocatorProperties* request) = 0;
  // Output types by position.
  virtual HRESULT GetMediaType(int position, MediaType* mt) = 0;
  // Writes the output sample (data, length; times and flags are the derived filter's job).
  // S_FALSE skips the sample.
  virtual HRESULT Transform(MediaSample* in, MediaSample* out) = 0;
  // The connection types, for the derived filter.
  virtual HRESULT SetMediaType(PinDirection direction, const MediaType& mt);

  // Input side: transform and deliver.
  virtual HRESULT Receive(MediaSample* sample);

 private:
  class InputPinImpl;
  class OutputPinImpl;
  std::mutex streamingLock_;
  std::unique_ptr<InputPinImpl> input_;
  std::unique_ptr<OutputPinImpl> output_;
};

}  // namespace mediagraph
