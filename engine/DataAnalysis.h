// The engine's process-wide statistics collector. The streamer's send threads, its picture queue
// and its FFmpeg log callback add to it from their threads; the host reads and resets it on its UI
// thread every ten seconds and samples the processor load into it every second. Every counter is
// atomic; a reset takes off only what the report before it counted, so nothing added in between is
// lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/IDataAnalysis.h"
#include "engine/StreamcoreApi.h"

struct AppConfig;
struct UserInfo;
namespace platform {
class CpuSampler;
}

class DataAnalysis final : public IDataAnalysis {
 public:
  // The process-wide object lives from the first LoadDataAnalysis to the end of the process. Tests
  // make their own and hand them fixture files in place of /proc/stat and /etc/resolv.conf.
  DataAnalysis();
  DataAnalysis(std::string statPath, std::string resolvPath);
  ~DataAnalysis();

  // The process-wide object, made on the first call (the export LoadDataAnalysis hands it out).
  static DataAnalysis* Instance();

  void AddAudioBytes(int bytes) override;
  void AddVideoBytes(int bytes) override;
  void SetFrameCount(int frames) override;
  int OpenCpuCounter() override;
  void CloseCpuCounter() override;
  int SampleCpu() override;
  void ResetCounters() override;
  void ResetFrameBase() override;
  const char* GetDnsServer() override;
  std::map<std::string, std::string> GetStats() override;
  void AttachHostRecords(AppConfig* config, UserInfo* user) override;

  // Reads one of the H.264 encoder's per-frame debug lines, such as
  // "frame=   3 QP=21.00 NAL=2 Slice:P Poc:6   I:12   P:340  SKIP:848  size=2406 bytes", into
  // the totals. Any other line (FFmpeg's debug level carries many) is passed over.
  void ParseEncoderLine(std::string line);

  // The period's counters, written from the engine's threads. Public: the streamer adds to some
  // of them directly.
  std::atomic<double> m_AudioBytes{0};
  std::atomic<double> m_VideoBytes{0};
  std::atomic<int64_t> m_FrameCount{0};
  std::atomic<double> Fps{0};
  std::atomic<int64_t> m_PrevFrameCount{0};
  std::atomic<double> AudioKbps{0};
  std::atomic<double> m_PrevAudioBytes{0};
  std::atomic<double> VideoKbps{0};
  std::atomic<double> m_PrevVideoBytes{0};
  std::atomic<double> m_CpuSum{0};   // per cent; GetStats divides it by the period
  std::atomic<int> Video_Sum{0};     // video packets sent
  std::atomic<int> Audio_Sum{0};     // audio packets sent
  std::atomic<int> Video_Failed{0};  // failed video packet writes
  std::atomic<int> Audio_Failed{0};  // failed audio packet writes
  std::atomic<int> m_ParsedLines{0};
  std::atomic<int64_t> m_SizeTotal{0};
  std::atomic<int64_t> m_ITotal{0};
  std::atomic<int64_t> m_PTotal{0};
  std::atomic<int64_t> m_SkipTotal{0};
  std::atomic<int> m_QueueSum{0};  // video queue lengths seen at each picture push
  std::atomic<int> I_Count{0};     // parsed lines of an I slice
  std::atomic<int> P_Count{0};     // parsed lines of a P slice
  std::atomic<int> m_CounterStatus{0};
  // The host's records, set by the host after LoadDataAnalysis. The streamer's FFmpeg log callback
  // reads FFMPEG_LOG through the first; while it is null the switch counts as off.
  std::atomic<AppConfig*> m_pAppConfig{nullptr};
  std::atomic<UserInfo*> m_pUserInfo{nullptr};

 private:
  // What the last GetStats reported, taken off the counters by the next ResetCounters.
  struct Reported {
    double audioBytes = 0, videoBytes = 0, cpuSum = 0;
    int videoSum = 0, audioSum = 0, videoFailed = 0, audioFailed = 0;
    int parsedLines = 0, queueSum = 0, iCount = 0, pCount = 0;
    int64_t sizeTotal = 0, iTotal = 0, pTotal = 0, skipTotal = 0;
  };

  const std::string statPath_;
  const std::string resolvPath_;
  std::mutex reportLock_;  // GetStats, ResetCounters, ResetFrameBase
  std::mutex parseLock_;   // keeps a parsed line's totals and its count together
  Reported reported_;
  bool hasReport_ = false;
  std::mutex cpuLock_;
  std::unique_ptr<platform::CpuSampler> cpu_;
  std::mutex dnsLock_;
  std::set<std::string> dnsAnswers_;  // every text handed out stays valid
};
