// Device enumeration: the backends in a fixed order, then the test registry.
#include "platform/mediagraph/DeviceEnumerator.h"

#include <mutex>

namespace mediagraph {
namespace {

// Test devices are kept in registration order with their category, and hideSystem tells
// EnumerateDevices to skip the backends; both are read and written only under mu.
struct Registry {
  std::mutex mu;
  std::vector<std::pair<DeviceCategory, DeviceMoniker>> devices;  // guarded by mu
  bool hideSystem = false;                                        // guarded by mu
};

Registry& TestRegistry() {
  // The registry is allocated once and never deleted, so no destructor runs during static
  // teardown.
  static Registry* r = new Registry();  // outlives every thread that enumerates
  return *r;
}

}  // namespace

HRESULT DeviceMoniker::Bind(std::shared_ptr<BaseFilter>* out) const {
  if (!out) return E_POINTER;
  if (!bind) return E_NOTIMPL;
  return bind(out);
}

HRESULT EnumerateDevices(DeviceCategory category, std::vector<DeviceMoniker>* out) {
  if (!out) return E_POINTER;
  out->clear();
  Registry& r = TestRegistry();
  // hide is copied under the lock and the lock is released before the backends run, so backend
  // enumeration never holds mu; a HideSystemDevices call landing in between affects only the next
  // enumeration.
  bool hide;
  {
    std::lock_guard lock(r.mu);
    hide = r.hideSystem;
  }
  if (!hide) {
    switch (category) {
      case DeviceCategory::VideoInput:
        EnumerateV4l2Devices(out);
        break;
      case DeviceCategory::AudioInput:
      case DeviceCategory::AudioRenderer:
        EnumeratePulseDevices(category, out);
        break;
      case DeviceCategory::AudioCompressor:
      case DeviceCategory::VideoCompressor:
        break;  // nothing in the system uses compressors
    }
  }
  {
    // Matching test devices are appended after the system devices, in the order they were added.
    std::lock_guard lock(r.mu);
    for (const auto& [c, m] : r.devices) {
      if (c == category) out->push_back(m);
    }
  }
  // S_FALSE also covers hidden system devices with no registered test device of this category.
  return out->empty() ? S_FALSE : S_OK;
}

std::unique_ptr<DeviceWatch> WatchDevices(DeviceCategory category, std::function<void()> onChange) {
  // Only the two audio categories can be watched; cameras and compressors get null.
  if (category != DeviceCategory::AudioInput && category != DeviceCategory::AudioRenderer) {
    return nullptr;
  }
  return WatchPulseDevices(category, std::move(onChange));
}

void TestDevices::Add(DeviceCategory category, DeviceMoniker moniker) {
  Registry& r = TestRegistry();
  std::lock_guard lock(r.mu);
  r.devices.emplace_back(category, std::move(moniker));
}

void TestDevices::Clear() {
  Registry& r = TestRegistry();
  std::lock_guard lock(r.mu);
  r.devices.clear();
  // Clear also makes system devices visible again, so one test's hiding never carries into the
  // next.
  r.hideSystem = false;
}

void TestDevices::HideSystemDevices(bool hide) {
  Registry& r = TestRegistry();
  std::lock_guard lock(r.mu);
  r.hideSystem = hide;
}

}  // namespace mediagraph
