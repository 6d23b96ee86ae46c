// SyntheticCamera: a camera made of arithmetic, for tests only (they register it with
// TestDevices). It offers a table of modes, refuses the others as a camera would (or takes any
// size of a listed subtype), and streams a picture of four coloured quadrants in real time
// through the same pin, allocator and streaming thread as a real camera. It can fail to start,
// stop delivering with an error after some pictures, and leave its pictures untimed.
// Threads: control calls on the graph's thread; FillBuffer on its own streaming thread.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/mediagraph/FilterGraph.h"

namespace mediagraph {

class SyntheticCamera : public BaseFilter {
 public:
  struct Mode {
    SubType subtype;
    int width, height, fps;
  };
  using Colour = std::array<uint8_t, 3>;
  struct Options {
    // The first is the current mode until a format is set.
    std::vector<Mode> modes{{SubType::YUY2, 640, 480, 30}};
    bool refuseUnlisted = true;  // else SetFormat takes any size of a listed subtype
    int deliveryFps = 0;         // pictures a second; 0: the current mode's rate
    bool timestamps = true;
    bool failRun = false;  // the stream cannot start
    int abortAfter = -1;   // the stream fails after this many pictures; -1: never
    // The quadrants top-left, top-right, bottom-left, bottom-right: Y, U, V in the YUV modes,
    // B, G, R in RGB24. MJPG pictures are empty (their decoding is the converter's own concern);
    // other subtypes are all zero.
    std::array<Colour, 4> yuv{{{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}}};
    std::array<Colour, 4> bgr{{{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}}};
  };
  explicit SyntheticCamera(const Options& options);
  ~SyntheticCamera() override;

  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override;
  // Pictures delivered since creation.
  int64_t Delivered() const { return delivered_; }

  // A moniker that binds a new synthetic camera with these options.
  static DeviceMoniker Moniker(const std::wstring& name, const Options& options);

 private:
  class Pin;
  Options options_;
  std::atomic<int64_t> delivered_{0};
  std::unique_ptr<Pin> pin_;
};

}  // namespace mediagraph
