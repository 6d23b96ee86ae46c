// The engine log: one file per loaded engine library in a "RtmpLog" folder beside the library,
// one line per call, written and flushed under one process-wide lock. Callable from any thread.
#pragma once

#include <string>

#include "platform/text/FormatString.h"

class LogWriter {
 public:
  static constexpr const char* kDebug = "_DEBUG_";
  static constexpr const char* kInfo = "_INFO_";

  // Writes "[YYYY-MM-DD-hh-mm-ss] LEVEL FILE LINE METHOD: MESSAGE\n" and flushes. The message is
  // written as it stands (never used as a format).
  static void Write(const char* level, const char* file, int line, const char* method,
                    const std::string& message);

  // Path of the open log file, or empty when none could be opened yet.
  static std::string CurrentPath();

  // Folder that holds the log: $STREAMCORE_LOG_DIR when set (tests, read-only installs), else
  // "RtmpLog" beside the library file. Exposed for tests.
  static std::string LogFolder();

  // The folder of the engine library file (of the program, when the engine is linked in), with
  // its trailing '/': where the engine's own plug-ins lie. Empty when it cannot be found.
  static std::string LibraryFolder();
};

// Source file of the logging statement relative to engine/, without extension
// ("RtmpStreamer/EncodeH264"), as the log line names it.
std::string LogSourceName(const char* file);

#define SC_LOG(level, method, ...)                                           \
  LogWriter::Write(level, LogSourceName(__FILE__).c_str(), __LINE__, method, \
                   FormatString(__VA_ARGS__))
#define SC_LOG_DEBUG(method, ...) SC_LOG(LogWriter::kDebug, method, __VA_ARGS__)
#define SC_LOG_INFO(method, ...) SC_LOG(LogWriter::kInfo, method, __VA_ARGS__)
