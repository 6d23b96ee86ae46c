// PulseAudioSource: the capture filter of one PulseAudio source. Its capture pin offers the
// device's own format (16-bit at the source's rate and channels) and refuses others, so a caller
// that wants another format converts (with its state kept across blocks). Samples are pushed from
// the PulseAudio mainloop thread, which is this source's streaming thread.
// Threads: control calls on the graph's thread; delivery on the mainloop thread under its lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/mediagraph/BaseFilter.h"
#include "platform/mediagraph/FilterGraph.h"
#include "platform/pulse/PulseContext.h"

namespace mediagraph {

class PulseAudioSource : public BaseFilter {
 public:
  // Connects to the server for this source; the filter or a failure (no server, no answer).
  static HRESULT Create(const pulse::SourceInfo& source, std::shared_ptr<BaseFilter>* out);
  ~PulseAudioSource() override;

  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override;
  // Uncorks the stream on Run and corks it on Pause.
  HRESULT Run() override;
  HRESULT Pause() override;

 private:
  class CapturePin;
  PulseAudioSource(const pulse::SourceInfo& source, std::unique_ptr<pulse::Context> context);

  pulse::SourceInfo source_;
  std::unique_ptr<pulse::Context> context_;
  std::unique_ptr<CapturePin> pin_;
};

}  // namespace mediagraph
