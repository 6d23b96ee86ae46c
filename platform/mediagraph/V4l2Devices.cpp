// Cameras: V4L2 nodes /dev/videoN in number order that can capture video (a UVC camera's
// metadata node cannot, and is skipped), named by the driver's card name. Opening a camera is
// the camera source's business; until it exists these devices only list.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/text/TextEncoding.h"

namespace mediagraph {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void EnumerateV4l2Devices(std::vector<DeviceMoniker>* out) {
  std::vector<std::pair<int, std::string>> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    nodes.emplace_back(std::stoi(name.substr(5)), entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  for (const auto& [number, path] : nodes) {
    Fd f{open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) continue;
    v4l2_capability cap{};
    if (ioctl(f.fd, VIDIOC_QUERYCAP, &cap) < 0) continue;
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;
    DeviceMoniker m;
    const char* card = reinterpret_cast<const char*>(cap.card);
    m.friendlyName = Utf8ToWide(std::string(card, strnlen(card, sizeof cap.card)));
    m.id = path;
    out->push_back(std::move(m));
  }
}

}  // namespace mediagraph
