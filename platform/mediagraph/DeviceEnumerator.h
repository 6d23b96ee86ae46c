// Capture and render devices by category, in a stable order: cameras from V4L2 capture nodes,
// audio inputs (real inputs first, then monitors) and renderers from PulseAudio, compressors none.
// Tests may register synthetic devices; nothing else does, so users never see them.
// Threads: any thread; the test registry has its own lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mediagraph/BaseFilter.h"
#include "platform/mediagraph/GraphTypes.h"

namespace mediagraph {

struct DeviceMoniker {
  std::wstring friendlyName;
  std::string id;  // the backend's own: a PulseAudio source name, a /dev/video node, ...
  GUID classId = CLSID_CastoraCaptureSource;
  bool isMonitor = false;  // an audio input that records a sink's playback
  std::function<HRESULT(std::shared_ptr<BaseFilter>*)> bind;

  // The device's filter; E_NOTIMPL for devices nothing can open yet.
  HRESULT Bind(std::shared_ptr<BaseFilter>* out) const;
};

// S_OK with at least one device, S_FALSE for an empty category (or when the platform's device
// service cannot be reached in time).
HRESULT EnumerateDevices(DeviceCategory category, std::vector<DeviceMoniker>* out);

// While it lives, tells when the devices of a category may have changed: one came, went or
// changed, or the system's default one did. onChange runs on a thread of the platform's and must
// neither block nor call back into the watch.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};
// Null when the platform cannot tell for the category (no sound server, cameras): callers then
// look again now and then.
std::unique_ptr<DeviceWatch> WatchDevices(DeviceCategory category, std::function<void()> onChange);

// Test-only registry of synthetic devices, listed after the system's devices of their category.
class TestDevices {
 public:
  static void Add(DeviceCategory category, DeviceMoniker moniker);
  static void Clear();
  // Lists only the registered devices (a test that needs an exact list).
  static void HideSystemDevices(bool hide);
};

// A moniker that binds a new Filter made from options, for the synthetic test devices.
template <class Filter, class Options>
DeviceMoniker SyntheticMoniker(const std::wstring& name, std::string id, const Options& options) {
  DeviceMoniker m;
  m.friendlyName = name;
  m.id = std::move(id);
  m.bind = [options](std::shared_ptr<BaseFilter>* out) {
    *out = std::make_shared<Filter>(options);
    return S_OK;
  };
  return m;
}

// Backends (one file each).
void EnumeratePulseDevices(DeviceCategory category, std::vector<DeviceMoniker>* out);
void EnumerateV4l2Devices(std::vector<DeviceMoniker>* out);
std::unique_ptr<DeviceWatch> WatchPulseDevices(DeviceCategory category,
                                               std::function<void()> onChange);

}  // namespace mediagraph
