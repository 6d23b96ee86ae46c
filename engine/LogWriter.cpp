// The engine log. Every thread of the engine writes here; one never-destroyed mutex orders the
// lines so that threads still logging while the process exits never meet a destroyed lock.
#include "engine/LogWriter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <vector>

#include "platform/log/PlatformLog.h"

namespace {

std::mutex& LogLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: threads may log during exit
  return *lock;
}

FILE* g_file = nullptr;         // guarded by LogLock()
std::string* g_path = nullptr;  // guarded by LogLock()

std::string TimeStamp(const char* pattern) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char text[64];
  snprintf(text, sizeof text, pattern, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return text;
}

std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LogSourceName), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
  return resolved;
}

std::string LibraryFileName() {
  std::string path = LibraryPath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens the log file; called under the lock while none is open.
void OpenLocked() {
  std::string folder = LogWriter::LogFolder();
  std::string name = LibraryFileName();
  if (folder.empty() || name.empty()) return;
  mkdir(folder.c_str(), 0755);  // an existing folder is fine
  std::string path = folder + "/" + name + TimeStamp("[%04d-%02d-%02d-%02d-%02d-%02d]") + " .log";
  // O_NOFOLLOW: a planted symbolic link must not redirect the log.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) close(fd);
    fputs("can't open log file ", stdout);
    fputs(path.c_str(), stdout);
    fflush(stdout);
    return;
  }
  g_file = file;
  g_path = new std::string(path);
}

// The engine's copy of the platform layers (media graph, screen, system information) writes into
// this log, from the moment the library is loaded.
void WritePlatformLine(platform::LogLevel level, const char* file, int line, const char* method,
                       const std::string& message) {
  LogWriter::Write(level == platform::LogLevel::kDebug ? LogWriter::kDebug : LogWriter::kInfo,
                   LogSourceName(file).c_str(), line, method, message);
}

[[maybe_unused]] const bool g_platformLogRouted = [] {
  platform::SetLogSink(&WritePlatformLine);
  return true;
}();

}  // namespace

std::string LogWriter::LogFolder() {
  if (const char* dir = getenv("STREAMCORE_LOG_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::string folder = LibraryFolder();
  return folder.empty() ? folder : folder + "RtmpLog";
}

std::string LogWriter::LibraryFolder() {
  std::string path = LibraryPath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

std::string LogWriter::CurrentPath() {
  std::lock_guard lock(LogLock());
  return g_path != nullptr ? *g_path : std::string();
}

void LogWriter::Write(const char* level, const char* file, int line, const char* method,
                      const std::string& message) {
  std::lock_guard lock(LogLock());
  if (g_file == nullptr) OpenLocked();
  if (g_file == nullptr) return;
  std::string text = TimeStamp("[%04d-%02d-%02d-%02d-%02d-%02d] ");
  text += level ? level : "";
  text += ' ';
  text += file ? file : "";
  text += ' ';
  text += std::to_string(line);
  text += ' ';
  text += method ? method : "";
  text += ": ";
  text += message;
  text += '\n';
  fwrite(text.data(), 1, text.size(), g_file);
  fflush(g_file);
}

std::string LogSourceName(const char* file) {
  std::string name = file ? file : "";
  // Build paths carry the engine/ prefix (see -fmacro-prefix-map); keep what lies below it.
  if (size_t at = name.rfind("engine/"); at != std::string::npos) name = name.substr(at + 7);
  if (size_t dot = name.rfind('.');
      dot != std::string::npos && name.find('/', dot) == std::string::npos) {
    name.resize(dot);
  }
  return name;
}
