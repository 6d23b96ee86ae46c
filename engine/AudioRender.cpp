// The microphone graph's sink renderer.
#include "engine/AudioRender.h"

using namespace mediagraph;

CAudioRender::CAudioRender(IAudioRenderNotify* notify, WAVEFORMATEX* connectionFormat)
    : BaseRenderer(kClassId, L""), notify_(notify), connectionFormat_(connectionFormat) {}

CAudioRender::~CAudioRender() { Stop(); }

HRESULT CAudioRender::CheckMediaType(const MediaType& mt) {
  if (mt.majortype != MajorType::Audio) return E_INVALIDARG;
  if (mt.subtype != SubType::PCM && mt.subtype != SubType::WAVE) return E_INVALIDARG;
  // A shorter format block cannot say what the bytes are; such a connection is refused.
  if (!mt.WaveFormat()) return E_INVALIDARG;
  return S_OK;
}

HRESULT CAudioRender::SetMediaType(const MediaType& mt) {
  const WAVEFORMATEX* wf = mt.WaveFormat();
  if (!wf) return E_INVALIDARG;
  if (connectionFormat_) *connectionFormat_ = *wf;
  return S_OK;
}

HRESULT CAudioRender::DoRenderSample(MediaSample* sample) {
  if (notify_) notify_->OnRenderSample(sample);
  return S_OK;
}
