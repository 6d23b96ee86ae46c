// The statistics collector; see DataAnalysis.h for which threads call what.
#include "engine/DataAnalysis.h"

#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "common/TextConvert.h"
#include "platform/sysinfo/CpuSampler.h"
#include "platform/sysinfo/DnsServer.h"

namespace {

// The host reports every ten seconds; rates and averages are per second of that period.
constexpr double kPeriodSeconds = 10.0;
// Returned by OpenCpuCounter and SampleCpu, and stored in m_CounterStatus, when no sample could be
// had; 0 means success.
constexpr int kCpuFailed = -1;

// The text after `key` when `field` begins with it.
std::optional<std::string_view> After(std::string_view field, std::string_view key) {
  // A field shorter than the key yields the whole field, which cannot equal the key, so it does
  // not match.
  if (field.substr(0, key.size()) != key) return std::nullopt;
  return field.substr(key.size());
}

// Takes what a report counted off a counter, or clears it when there was no report.
template <class T, class V>
void TakeOff(std::atomic<T>& counter, V reported, bool hasReport) {
  if (hasReport) {
    counter.fetch_sub(static_cast<T>(reported));
  } else {
    counter.store(0);
  }
}

}  // namespace

DataAnalysis::DataAnalysis() : DataAnalysis(platform::kProcStatPath, platform::kResolvConfPath) {}

DataAnalysis::DataAnalysis(std::string statPath, std::string resolvPath)
    : statPath_(std::move(statPath)), resolvPath_(std::move(resolvPath)) {}

DataAnalysis::~DataAnalysis() = default;

void DataAnalysis::AddAudioBytes(int bytes) { m_AudioBytes.fetch_add(bytes); }

void DataAnalysis::AddVideoBytes(int bytes) { m_VideoBytes.fetch_add(bytes); }

void DataAnalysis::SetFrameCount(int frames) { m_FrameCount.store(frames); }

int DataAnalysis::OpenCpuCounter() {
  std::lock_guard lock(cpuLock_);
  cpu_ = std::make_unique<platform::CpuSampler>(statPath_);
  // Any previous sampler is replaced. On failure cpu_ stays null, so every SampleCpu fails until a
  // later open succeeds.
  int status = cpu_->Open() ? 0 : kCpuFailed;
  if (status != 0) cpu_.reset();
  m_CounterStatus.store(status);
  return status;
}

void DataAnalysis::CloseCpuCounter() {
  std::lock_guard lock(cpuLock_);
  cpu_.reset();
}

int DataAnalysis::SampleCpu() {
  std::lock_guard lock(cpuLock_);
  double percent = 0;
  int status = cpu_ != nullptr && cpu_->Sample(percent) ? 0 : kCpuFailed;
  // Only successful samples add to the sum. At one sample per second, ten samples of 30 per cent
  // sum to 300, which GetStats reports as 30.
  if (status == 0) m_CpuSum.fetch_add(percent);
  m_CounterStatus.store(status);
  return status;
}

void DataAnalysis::AttachHostRecords(AppConfig* config, UserInfo* user) {
  m_pAppConfig = config;
  m_pUserInfo = user;
}

std::map<std::string, std::string> DataAnalysis::GetStats() {
  std::lock_guard lock(reportLock_);
  Reported r;
  r.audioBytes = m_AudioBytes.load();
  // Bytes over the ten-second period become kilobits per second, so 125000 new bytes / 10000 x 8 =
  // 100. The exchange makes this total the base for the next report.
  AudioKbps = (r.audioBytes - m_PrevAudioBytes.exchange(r.audioBytes)) / 10000 * 8;
  r.videoBytes = m_VideoBytes.load();
  VideoKbps = (r.videoBytes - m_PrevVideoBytes.exchange(r.videoBytes)) / 10000 * 8;
  int64_t frames = m_FrameCount.load();
  // Example: a frame count going from 250 to 500 gives 25 fps.
  Fps = double(frames - m_PrevFrameCount.exchange(frames)) / kPeriodSeconds;
  // The sum keeps its divided value; a sample arriving meanwhile is not overwritten.
  r.cpuSum = m_CpuSum.load();
  // Example: a sum of 300 is stored back as 30 and r.cpuSum becomes 30, and ResetCounters later
  // takes exactly those 30 off. A failed exchange reloads r.cpuSum with the newer sum and tries
  // again.
  while (!m_CpuSum.compare_exchange_weak(r.cpuSum, r.cpuSum / kPeriodSeconds)) {
  }
  r.cpuSum /= kPeriodSeconds;
  r.videoSum = Video_Sum.load();
  r.audioSum = Audio_Sum.load();
  r.videoFailed = Video_Failed.load();
  r.audioFailed = Audio_Failed.load();
  r.queueSum = m_QueueSum.load();
  {
    // A parsed line's values and its count are taken together, or not at all.
    std::lock_guard parsed(parseLock_);
    r.iCount = I_Count.load();
    r.pCount = P_Count.load();
    r.parsedLines = m_ParsedLines.load();
    r.sizeTotal = m_SizeTotal.load();
    r.iTotal = m_ITotal.load();
    r.pTotal = m_PTotal.load();
    r.skipTotal = m_SkipTotal.load();
  }
  reported_ = r;
  hasReport_ = true;

  std::map<std::string, std::string> stats;
  stats["AudioKbps"] = DoubleToString(2, AudioKbps);
  stats["VideoKbps"] = DoubleToString(2, VideoKbps);
  stats["Fps"] = DoubleToString(2, Fps);
  stats["CpuUse"] = DoubleToString(2, r.cpuSum);
  stats["Video_Sum"] = DoubleToString(2, r.videoSum);
  stats["Audio_Sum"] = DoubleToString(2, r.audioSum);
  stats["Video_Failed"] = DoubleToString(2, r.videoFailed);
  stats["Audio_Failed"] = DoubleToString(2, r.audioFailed);
  stats["QueueSize"] = DoubleToString(2, r.queueSum / kPeriodSeconds);
  stats["I_Count"] = IntToString(r.iCount);
  stats["P_Count"] = IntToString(r.pCount);
  // With no parsed line, the four averages are left out of the map altogether.
  if (r.parsedLines != 0) {
    // The division is on integers before the conversion, so the mean is whole: sizes 2406 and 2501
    // over two lines give 2453.
    stats["Size"] = DoubleToString(3, double(r.sizeTotal / r.parsedLines));
    stats["I"] = DoubleToString(3, double(r.iTotal / r.parsedLines));
    stats["P"] = DoubleToString(3, double(r.pTotal / r.parsedLines));
    stats["SKIP"] = DoubleToString(3, double(r.skipTotal / r.parsedLines));
  }
  return stats;
}

void DataAnalysis::ResetCounters() {
  std::lock_guard lock(reportLock_);
  const Reported& r = reported_;
  const bool has = hasReport_;
  // Each counter keeps only what was added after the last GetStats. Without a report since the
  // last reset, it is cleared instead.
  TakeOff(m_AudioBytes, r.audioBytes, has);
  TakeOff(m_VideoBytes, r.videoBytes, has);
  // The bases restart at 0 because the counters no longer hold what was reported, so the next rate
  // covers the whole remainder.
  m_PrevAudioBytes.store(0);
  m_PrevVideoBytes.store(0);
  TakeOff(m_CpuSum, r.cpuSum, has);
  TakeOff(Video_Sum, r.videoSum, has);
  TakeOff(Audio_Sum, r.audioSum, has);
  TakeOff(Video_Failed, r.videoFailed, has);
  TakeOff(Audio_Failed, r.audioFailed, has);
  TakeOff(m_QueueSum, r.queueSum, has);
  // Taken inside reportLock_, in the same order as GetStats, so the two locks are always acquired
  // report lock first.
  std::lock_guard parsed(parseLock_);
  TakeOff(m_ParsedLines, r.parsedLines, has);
  TakeOff(m_SizeTotal, r.sizeTotal, has);
  TakeOff(m_ITotal, r.iTotal, has);
  TakeOff(m_PTotal, r.pTotal, has);
  TakeOff(m_SkipTotal, r.skipTotal, has);
  TakeOff(I_Count, r.iCount, has);
  TakeOff(P_Count, r.pCount, has);
  // Clearing the record makes a second reset with no GetStats between them clear the counters
  // rather than subtract the same report twice.
  reported_ = Reported{};
  hasReport_ = false;
}

void DataAnalysis::ResetFrameBase() {
  std::lock_guard lock(reportLock_);
  // ResetCounters does not take frames off, so only this call restarts the base the next Fps is
  // measured from.
  m_PrevFrameCount.store(0);
}

const char* DataAnalysis::GetDnsServer() {
  std::string server = platform::FirstDnsServer(resolvPath_);
  // An empty answer returns null without touching the set.
  if (server.empty()) return nullptr;
  std::lock_guard lock(dnsLock_);
  // The set keeps each handed-out string at a fixed address. A repeated answer finds the stored
  // copy and returns the same pointer, so the set does not grow.
  return dnsAnswers_.insert(std::move(server)).first->c_str();
}

void DataAnalysis::ParseEncoderLine(std::string line) {
  // x264's per-frame line is blank-separated "key:value" and "key=value" fields. Only a line with
  // both a slice type and a size is one of them.
  std::istringstream fields(line);
  std::string field;
  std::optional<std::string> slice;
  std::optional<int32_t> size;
  int32_t intra = 0, inter = 0, skip = 0;
  // A repeated key overwrites the earlier value, and fields with no known prefix are ignored.
  while (fields >> field) {
    if (auto v = After(field, "Slice:")) {
      slice = std::string(*v);
    } else if (auto v = After(field, "size=")) {
      size = StringToInt(*v);
    } else if (auto v = After(field, "I:")) {
      intra = StringToInt(*v);
    } else if (auto v = After(field, "P:")) {
      inter = StringToInt(*v);
    } else if (auto v = After(field, "SKIP:")) {
      skip = StringToInt(*v);
    }
  }
  if (!slice || !size) return;
  std::lock_guard lock(parseLock_);
  m_SizeTotal += *size;
  m_ITotal += intra;
  m_PTotal += inter;
  m_SkipTotal += skip;
  if (*slice == "I") {
    ++I_Count;
  } else if (*slice == "P") {
    ++P_Count;
  }
  ++m_ParsedLines;
}

DataAnalysis* DataAnalysis::Instance() {
  // Made once under the compiler's guard for statics; never destroyed, since engine threads may
  // still report while the process exits.
  static DataAnalysis* instance = new DataAnalysis();
  return instance;
}
