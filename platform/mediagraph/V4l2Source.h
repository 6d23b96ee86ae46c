// V4l2Source: a camera's V4L2 capture node as a source filter. Its pin offers every format the
// node lists (YUYV, UYVY, YVU420, YUV420, NV12, MJPEG and BGR24/RGB24 as top-down RGB24, each at
// each listed frame size), sets a format only when the driver takes it unchanged, and streams
// through mmap buffers on the pin's streaming thread: each frame is copied into a sample with
// packed rows and its buffer given back to the driver before the sample goes downstream.
// Threads: formats and state on the graph's control thread; FillBuffer on the streaming thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/mediagraph/V4l2Io.h"

namespace mediagraph {

class V4l2Source : public BaseFilter {
 public:
  // Buffers the driver fills while one is being copied.
  static constexpr int kDriverBuffers = 4;
  // The streaming thread waits for a frame at most this long at a time, so a stop never waits
  // longer for a camera that sends nothing.
  static constexpr int kPollMs = 100;

  // Opens the node (read-write, non-blocking) and reads the formats it offers. io must outlive
  // the filter. E_FAIL when the node cannot be opened or its format read.
  static HRESULT Open(V4l2Io& io, const std::string& path, std::shared_ptr<BaseFilter>* out);
  ~V4l2Source() override;

  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override;

 private:
  class Pin;
  V4l2Source(V4l2Io& io, std::string path, int fd);

  V4l2Io& io_;
  const std::string path_;
  const int fd_;
  std::unique_ptr<Pin> pin_;
};

// The capture nodes among these device paths, in the order given: nodes that capture video and
// stream (a UVC camera's metadata node does not), named by the driver's card name, or by the path
// when the driver gives none. Binding a device opens a V4l2Source through io.
void ListV4l2Devices(V4l2Io& io, const std::vector<std::string>& paths,
                     std::vector<DeviceMoniker>* out);

}  // namespace mediagraph
