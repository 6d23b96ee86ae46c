// Device lists by category over the media graph layer's device enumeration.
#include "engine/DeviceList.h"

#include "engine/LogWriter.h"
#include "platform/mediagraph/DeviceEnumerator.h"

namespace {

// The platform's object layer needs no per-thread set-up on Linux; the failure branch stays so
// that the list keeps its documented behaviour should one ever be needed.
HRESULT InitializeDeviceLayer() { return S_OK; }

constexpr wchar_t kInitErrorText[] = L"com初始化错误";

}  // namespace

CDeviceList* CDeviceList::Create(IDeviceListNotfiy* notify) {
  HRESULT hr = InitializeDeviceLayer();
  if (FAILED(hr)) {
    if (notify) notify->OnError(2, 0, hr, kInitErrorText);
    return nullptr;
  }
  return new CDeviceList(notify);
}

void CDeviceList::Release() { delete this; }

const std::vector<std::wstring>* CDeviceList::GetList(int kind) {
  static const GUID* const kCategories[] = {
      &mediagraph::CLSID_VideoInputDeviceCategory, &mediagraph::CLSID_AudioInputDeviceCategory,
      &mediagraph::CLSID_AudioRendererCategory,    &mediagraph::CLSID_AudioCompressorCategory,
      &mediagraph::CLSID_VideoCompressorCategory,
  };
  if (kind < 0 || kind > 4) return nullptr;  // the previous list stays as it was
  return GetListByCategory(*kCategories[kind]);
}

const std::vector<std::wstring>* CDeviceList::GetListByCategory(const GUID& category) {
  names_.clear();
  mediagraph::DeviceCategory which;
  if (!mediagraph::CategoryFromGuid(category, &which)) return &names_;
  std::vector<mediagraph::DeviceMoniker> devices;
  if (mediagraph::EnumerateDevices(which, &devices) != S_OK) return &names_;
  if (which == mediagraph::DeviceCategory::AudioRenderer) {
    std::vector<std::pair<std::wstring, bool>> renderers;
    for (const auto& d : devices) {
      renderers.emplace_back(d.friendlyName, d.classId == mediagraph::CLSID_DSoundRender);
    }
    names_ = FilterAudioRenderers(renderers);
  } else {
    for (const auto& d : devices) names_.push_back(d.friendlyName);
  }
  SC_LOG_DEBUG("CDeviceList::GetListByCategory", "%zu devices", names_.size());
  return &names_;
}

std::vector<std::wstring> FilterAudioRenderers(
    const std::vector<std::pair<std::wstring, bool>>& renderers) {
  std::vector<std::wstring> names;
  for (const auto& [name, isSoundRenderer] : renderers) {
    if (isSoundRenderer) names.push_back(name);
    if (name == kListedRendererName) names.push_back(name);
  }
  return names;
}
