// The whole machine's processor load, sampled by the statistics collector once a second while
// live. Backend: the first "cpu" line of /proc/stat (tests hand it fixture files). One object per
// owner; not locked, the owner calls it from one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr char kProcStatPath[] = "/proc/stat";

class CpuSampler {
 public:
  explicit CpuSampler(std::string statPath = kProcStatPath);

  // Takes the first reading; false when the file cannot be read.
  bool Open();
  // The busy share of all processors since the previous reading, in per cent (0 to 100), as the
  // processor's total time less its idle and I/O-wait time. False before Open, when the file
  // cannot be read, or when no time has passed since the previous reading.
  bool Sample(double& percent);

 private:
  struct Times {
    uint64_t total = 0;
    uint64_t idle = 0;  // idle and waiting for I/O
  };
  bool Read(Times& out) const;

  std::string path_;
  bool open_ = false;
  Times last_;
};

}  // namespace platform
