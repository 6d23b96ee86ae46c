// Cameras: the V4L2 nodes /dev/videoN in number order, listed and opened by the V4L2 source.
#include <algorithm>
#include <filesystem>

#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/mediagraph/V4l2Source.h"

namespace mediagraph {

void EnumerateV4l2Devices(std::vector<DeviceMoniker>* out) {
  std::vector<std::pair<int, std::string>> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    std::string name = entry.path().filename().string();
    // At most nine digits: a number an int holds.
    if (name.rfind("video", 0) != 0 || name.size() == 5 || name.size() > 14) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    nodes.emplace_back(std::stoi(name.substr(5)), entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::string> paths;
  for (auto& node : nodes) paths.push_back(std::move(node.second));
  ListV4l2Devices(SystemV4l2Io(), paths, out);
}

}  // namespace mediagraph
