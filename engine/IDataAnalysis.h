// The statistics collector's interface, as the host sees it: the host takes the object through
// LoadDataAnalysis and calls it on its UI thread; the engine's send threads add to the same object.
#pragma once

#include <map>
#include <string>

#include "engine/StreamcoreApi.h"

struct AppConfig;
struct UserInfo;

class IDataAnalysis {
 public:
  virtual void AddAudioBytes(int bytes) = 0;
  virtual void AddVideoBytes(int bytes) = 0;
  // Frames written to the output's video stream so far.
  virtual void SetFrameCount(int frames) = 0;
  // Starts the processor-load sampling with a first reading; 0, or non-zero when it cannot.
  virtual int OpenCpuCounter() = 0;
  virtual void CloseCpuCounter() = 0;
  // Adds the load since the previous reading, in per cent, to the period's sum; 0, or non-zero
  // (nothing added) when no reading could be made.
  virtual int SampleCpu() = 0;
  // Starts a new period. What the last GetStats reported is taken off the counters; what arrived
  // after it stays for the next period. Without a report since the last reset, everything goes.
  // The frame count, its base and the last results stay.
  virtual void ResetCounters() = 0;
  // The next Fps counts from frame 0.
  virtual void ResetFrameBase() = 0;
  // The first DNS server address in dotted IPv4 form, or null. The text stays valid for the life of
  // the process.
  virtual const char* GetDnsServer() = 0;
  // The period's values under the analytics event's keys; assumes a ten-second period.
  virtual std::map<std::string, std::string> GetStats() = 0;
  // The host's configuration and account records (null detaches them). The streamer's FFmpeg log
  // callback reads the configuration's FFMPEG_LOG switch through them.
  virtual void AttachHostRecords(AppConfig* config, UserInfo* user) = 0;

 protected:
  ~IDataAnalysis() = default;  // the object lives until the process ends
};

// The process-wide statistics object, made on the first call, the same object on every call.
extern "C" STREAMCORE_API IDataAnalysis* LoadDataAnalysis();
