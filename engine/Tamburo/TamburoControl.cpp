// libTamburo.so, the volume plug-in: unmutes a PulseAudio source found by the name people see
// and sets its level. Each object holds its own connection to the sound server; its operations
// come from one thread at a time (the capture's creating thread).
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/ITamburo.h"
#include "platform/pulse/PulseContext.h"

namespace {

// The operations run on the thread of a user's request: a server that does not answer must not
// hold it for long.
constexpr int kServerTimeoutMs = 2000;

class TamburoControl final : public ITamburoControl {
 public:
  void SetDevice(const char* deviceName) override {
    device_ = deviceName ? deviceName : "";
    Resolve();
  }
  void SetMute(int mute) override {
    if (Connected() && !source_.empty())
      context_->SetSourceMute(source_, mute != 0, kServerTimeoutMs);
  }
  void SetVolume(int percent) override {
    if (Connected() && !source_.empty()) {
      context_->SetSourceVolume(source_, percent, channels_, kServerTimeoutMs);
    }
  }
  void Release() override { delete this; }

 private:
  bool Connected() {
    if (context_ && context_->Ready()) return true;
    context_ = pulse::Context::Connect("Castora volume control", kServerTimeoutMs, nullptr);
    return context_ != nullptr;
  }
  // The source the capture records from is the first of that name, inputs before monitors, as
  // the device list orders them.
  void Resolve() {
    source_.clear();
    channels_ = 0;
    std::vector<pulse::SourceInfo> sources;
    if (device_.empty() || !Connected() || !context_->ListSources(&sources, kServerTimeoutMs)) {
      return;
    }
    for (bool monitors : {false, true}) {
      for (const pulse::SourceInfo& s : sources) {
        if (s.isMonitor == monitors && s.description == device_) {
          source_ = s.name;
          channels_ = s.channels;
          return;
        }
      }
    }
  }

  std::unique_ptr<pulse::Context> context_;
  std::string device_;
  std::string source_;  // the server's name for it; empty when none was found
  uint8_t channels_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ITamburoControl* CreateControlVolum(
    ITamburoNotify* /*notify*/) {
  return new (std::nothrow) TamburoControl();
}
