// The capture device lists (IDeviceList) and their optional error listener. A list is created,
// read and released on one thread (the manager's host thread, or a capture's creating thread).
#pragma once

#include <string>
#include <vector>

#include "engine/StreamcoreApi.h"
#include "platform/wintypes.h"

// The device categories IDeviceList::GetList takes.
enum DeviceKind : int {
  kDeviceVideoInput = 0,
  kDeviceAudioInput = 1,
  kDeviceAudioRenderer = 2,
  kDeviceAudioCompressor = 3,
  kDeviceVideoCompressor = 4,
};

class IDeviceListNotfiy {
 public:
  // A failure of the list's set-up. Listeners that do not care keep this empty body.
  virtual void OnError(int kind, int code, HRESULT result, const wchar_t* text) {
    (void)kind;
    (void)code;
    (void)result;
    (void)text;
  }

 protected:
  virtual ~IDeviceListNotfiy() = default;
};

class IDeviceList {
 public:
  // Enumerates one category. The result is the object's own list, valid and unchanged until the
  // next call on this object or its release; callers that keep names copy them.
  virtual const std::vector<std::wstring>* GetListByCategory(const GUID& category) = 0;
  // The same for a DeviceKind; null for a kind outside 0..4.
  virtual const std::vector<std::wstring>* GetList(int kind) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IDeviceList() = default;
};

// notify may be null. Null when the list cannot be set up.
extern "C" STREAMCORE_API IDeviceList* CreateDeviceList(IDeviceListNotfiy* notify);
