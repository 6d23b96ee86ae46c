// Processor load from /proc/stat; see CpuSampler.h.
#include "platform/sysinfo/CpuSampler.h"

#include <fstream>
#include <sstream>
#include <utility>

namespace platform {

CpuSampler::CpuSampler(std::string statPath) : path_(std::move(statPath)) {}

bool CpuSampler::Read(Times& out) const {
  std::ifstream file(path_);
  std::string line;
  if (!std::getline(file, line)) return false;
  std::istringstream fields(line);
  std::string label;
  fields >> label;
  if (label != "cpu") return false;
  // user nice system idle iowait irq softirq steal; guest time is already inside user and nice,
  // so the fields after steal are not added again.
  uint64_t value[8] = {};
  for (uint64_t& v : value) {
    if (!(fields >> v)) return false;
  }
  out.total = 0;
  for (uint64_t v : value) out.total += v;
  out.idle = value[3] + value[4];
  return true;
}

bool CpuSampler::Open() {
  open_ = Read(last_);
  return open_;
}

bool CpuSampler::Sample(double& percent) {
  Times now;
  if (!open_ || !Read(now)) return false;
  if (now.total <= last_.total || now.idle < last_.idle) return false;
  uint64_t total = now.total - last_.total;
  uint64_t idle = now.idle - last_.idle;
  last_ = now;
  percent = idle >= total ? 0.0 : 100.0 * double(total - idle) / double(total);
  return true;
}

}  // namespace platform
