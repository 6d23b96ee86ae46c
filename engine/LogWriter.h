// The engine log: one file per loaded engine library in a "RtmpLog" folder beside the library,
// one line per call, written and flushed under one process-wide lock. Callable from any thread.
#pragma once

#include <cstdarg>
#include <string>

// printf-style formatting into a narrow string; the text grows until the result fits.
// Outside text (device names, paths, FFmpeg texts) is always an argument, never the format.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args);

// Wide printf-style formatting (glibc: "%ls" for a wide argument, "%s" for a narrow one).
// Returns an empty string when the format is null or formatting fails.
std::wstring FormatWString(const wchar_t* format, ...);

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
};

// Source file of the logging statement relative to engine/, without extension
// ("RtmpStreamer/EncodeH264"), as the log line names it.
std::string LogSourceName(const char* file);

#define SC_LOG(level, method, ...)                                           \
  LogWriter::Write(level, LogSourceName(__FILE__).c_str(), __LINE__, method, \
                   FormatString(__VA_ARGS__))
#define SC_LOG_DEBUG(method, ...) SC_LOG(LogWriter::kDebug, method, __VA_ARGS__)
#define SC_LOG_INFO(method, ...) SC_LOG(LogWriter::kInfo, method, __VA_ARGS__)
