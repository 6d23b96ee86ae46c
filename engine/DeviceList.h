// CDeviceList: the names of the capture and render devices of one category, in the platform's
// enumeration order with duplicates kept. Created, read and released on one thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/IDeviceList.h"

class CDeviceList : public IDeviceList {
 public:
  // The list, or null (after telling notify) when the platform's device layer cannot be set up.
  static CDeviceList* Create(IDeviceListNotfiy* notify);

  const std::vector<std::wstring>* GetListByCategory(const GUID& category) override;
  const std::vector<std::wstring>* GetList(int kind) override;
  void Release() override;

 private:
  explicit CDeviceList(IDeviceListNotfiy* notify) : notify_(notify) {}
  ~CDeviceList() = default;

  IDeviceListNotfiy* notify_;  // not owned; may be null
  std::vector<std::wstring> names_;
};

// The name of the system's sound renderer that is listed whatever its class.
inline constexpr wchar_t kListedRendererName[] = L"Plimo Audio Render";

// Which audio renderers are listed: each sound renderer (second member true) once, and, on top of
// that, any renderer named exactly kListedRendererName.
std::vector<std::wstring> FilterAudioRenderers(
    const std::vector<std::pair<std::wstring, bool>>& renderers);
