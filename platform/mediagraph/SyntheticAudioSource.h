// SyntheticAudioSource: a microphone made of arithmetic, for tests only (they register it with
// TestDevices). It delivers a sine tone, or a counting byte pattern, in real time in its native
// format, and either refuses other formats as a hardware device would or takes any 16-bit PCM.
// Threads: control calls on the graph's thread; FillBuffer on its own streaming thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/mediagraph/FilterGraph.h"
#include "platform/mediagraph/SourceStream.h"

namespace mediagraph {

class SyntheticAudioSource : public BaseFilter {
 public:
  struct Options {
    WAVEFORMATEX native = MakePcmFormat(48000, 1, 16);
    bool acceptAnyFormat = false;  // else SetFormat refuses all but the native format
    double toneHz = 1000.0;        // 0: bytes 0, 1, 2, ... (mod 256) for exact comparisons
    int blockMs = 10;
  };
  explicit SyntheticAudioSource(const Options& options);
  ~SyntheticAudioSource() override;

  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override;
  // Samples delivered since creation.
  int64_t Delivered() const { return delivered_; }

  // A moniker that binds a new synthetic source with these options.
  static struct DeviceMoniker Moniker(const std::wstring& name, const Options& options);

 private:
  class Pin;
  Options options_;
  std::atomic<int64_t> delivered_{0};
  std::unique_ptr<Pin> pin_;
};

}  // namespace mediagraph
