// CAudioRender: the sink of the microphone graph. It takes PCM, records the connection's format
// for its owner and hands every sample to the owner. Samples arrive on the source's streaming
// thread; the connection format is written while the graph is built (stopped).
#pragma once

#include "platform/mediagraph/BaseRenderer.h"

class IAudioRenderNotify {
 public:
  // One sample of the connection's format, on the streaming thread.
  virtual void OnRenderSample(mediagraph::MediaSample* sample) { (void)sample; }

 protected:
  ~IAudioRenderNotify() = default;
};

class CAudioRender : public mediagraph::BaseRenderer {
 public:
  static constexpr GUID kClassId = {
      0x7AB8D077, 0x9C05, 0x8892, {0xB3, 0x4B, 0xC1, 0xE7, 0x37, 0x3A, 0xDF, 0xD3}};

  // notify and connectionFormat belong to the owner and outlive the renderer's graph.
  CAudioRender(IAudioRenderNotify* notify, WAVEFORMATEX* connectionFormat);
  ~CAudioRender() override;

  // Audio PCM (or WAVE) with a full 18-byte format record.
  HRESULT CheckMediaType(const mediagraph::MediaType& mt) override;
  // Copies the 18-byte format record to the owner's connection format.
  HRESULT SetMediaType(const mediagraph::MediaType& mt) override;
  HRESULT DoRenderSample(mediagraph::MediaSample* sample) override;

 private:
  IAudioRenderNotify* notify_;
  WAVEFORMATEX* connectionFormat_;
};
