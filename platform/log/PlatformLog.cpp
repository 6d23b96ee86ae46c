// The platform floor's log sink: one atomic pointer, so a sink installed while layers log is seen
// whole by every thread.
#include "platform/log/PlatformLog.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

std::atomic<LogSink> g_sink{nullptr};

void WriteToStandardError(LogLevel level, const char* file, int line, const char* method,
                          const std::string& message) {
  const char* slash = file != nullptr ? strrchr(file, '/') : nullptr;
  std::string text = level == LogLevel::kDebug ? "DEBUG " : "INFO ";
  text += slash != nullptr ? slash + 1 : (file != nullptr ? file : "");
  text += ':';
  text += std::to_string(line);
  text += ' ';
  text += method != nullptr ? method : "";
  text += ": ";
  text += message;
  text += '\n';
  // One write per line, so lines of concurrent threads do not interleave.
  fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void Log(LogLevel level, const char* file, int line, const char* method,
         const std::string& message) {
  LogSink sink = g_sink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : &WriteToStandardError)(level, file, line, method, message);
}

}  // namespace platform
