// Path checks, whole text files and the running program's identity. No shared state beyond an
// atomic counter that keeps temporary file names apart between threads.
#include "common/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CastoraVersion.h"
#include "common/TextConvert.h"

namespace {

// Tries at a fresh temporary name before giving up; names clash only with leftovers of a killed
// save of the same process id.
constexpr int kTempNameTries = 100;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now and reports whether the close (which may be where a write error shows) worked.
  bool Close() {
    int f = fd;
    fd = -1;
    return close(f) == 0;
  }
};

std::string Reason(const char* what, int error) {
  const char* text = strerrordesc_np(error);  // English and thread-safe, whatever the locale
  return std::string(what) + ": " + (text != nullptr ? text : std::to_string(error));
}

bool StatPath(const std::wstring& path, struct stat& st) {
  return stat(WideToUtf8(path).c_str(), &st) == 0;
}

bool IsNonDirWithAccess(const std::wstring& path, int mode) {
  struct stat st {};
  std::string utf8 = WideToUtf8(path);
  return stat(utf8.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && access(utf8.c_str(), mode) == 0;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates a new file beside the target, named after it, for this process only.
int CreateTempBeside(const std::string& target, mode_t mode, std::string& tempPath) {
  static std::atomic<unsigned> counter{0};
  for (int i = 0; i < kTempNameTries; ++i) {
    tempPath = target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ExePathUtf8() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

bool IsDirExist(const std::wstring& path) {
  struct stat st {};
  return StatPath(path, st) && S_ISDIR(st.st_mode);
}

bool IsFileExist(const std::wstring& path) {
  struct stat st {};
  return StatPath(path, st) && !S_ISDIR(st.st_mode);
}

bool IsFileReadAble(const std::wstring& path) { return IsNonDirWithAccess(path, R_OK); }

bool IsFileWriteAble(const std::wstring& path) { return IsNonDirWithAccess(path, W_OK); }

bool ReadFileBytes(const std::string& utf8Path, std::string& bytes) {
  bytes.clear();
  Fd file(open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a folder fails here (EISDIR)
      bytes.clear();
      return false;
    }
    if (n == 0) return true;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

std::string WriteFileAtomically(const std::string& utf8Path, std::string_view bytes,
                                mode_t newFileMode, bool ownerOnly) {
  struct stat existing {};
  bool exists = stat(utf8Path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return Reason("cannot replace", EISDIR);

  std::string tempPath;
  Fd file(CreateTempBeside(utf8Path, newFileMode, tempPath));
  if (file.fd < 0) return Reason("cannot create a temporary file", errno);
  auto fail = [&](const char* what) {
    int error = errno;
    unlink(tempPath.c_str());
    return Reason(what, error);
  };
  // fchmod is not subject to the umask, so an existing file keeps exactly its mode.
  const mode_t keep = ownerOnly ? S_IRWXU : 07777;
  if (exists && fchmod(file.fd, existing.st_mode & keep) != 0) return fail("cannot set the mode");
  if (!WriteAll(file.fd, bytes)) return fail("cannot write");
  if (fsync(file.fd) != 0) return fail("cannot flush");
  if (!file.Close()) return fail("cannot close");
  if (rename(tempPath.c_str(), utf8Path.c_str()) != 0) return fail("cannot replace");
  // Make the rename itself durable; a failure here leaves the new content in place anyway.
  Fd folder(open(FolderOf(utf8Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd >= 0) fsync(folder.fd);
  return {};
}

std::wstring ReadTextFile(const std::wstring& path) {
  std::string bytes;
  if (!ReadFileBytes(WideToUtf8(path), bytes)) return {};
  // Code page 936 trail bytes are never CR or LF, so line breaks can be dropped byte by byte.
  std::string joined;
  joined.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') continue;
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    joined += bytes[i];
  }
  return AnsiToWide(joined);
}

std::wstring WriteTextFile(const std::wstring& path, const std::wstring& text, bool ownerOnly) {
  // Files written here hold account data: a new one is for its owner only.
  constexpr mode_t kNewFileMode = 0600;
  std::string bytes;
  if (!WideToCp936(text, bytes)) {
    return L"WriteTextFile text not code page 936，file：" + path;
  }
  std::string error = WriteFileAtomically(WideToUtf8(path), bytes, kNewFileMode, ownerOnly);
  if (!error.empty()) return L"WriteTextFile " + Utf8ToWide(error) + L"，file：" + path;
  return {};
}

std::wstring GetExePath() { return Utf8ToWide(ExePathUtf8()); }

std::wstring GetExeDir() { return PathDir(GetExePath()); }

std::wstring GetExeName() { return PathStem(GetExePath()); }

std::wstring PathDir(std::wstring_view path) {
  size_t slash = path.rfind(L'/');
  return std::wstring(slash == std::wstring_view::npos ? std::wstring_view()
                                                       : path.substr(0, slash));
}

std::wstring PathStem(std::wstring_view path) {
  size_t slash = path.rfind(L'/');
  std::wstring_view name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind(L'.');
  if (dot != std::wstring_view::npos && dot > 0) name = name.substr(0, dot);
  return std::wstring(name);
}

std::string GetFileVersion(const std::wstring& path) {
  char wanted[PATH_MAX];
  char own[PATH_MAX];
  if (realpath(WideToUtf8(path).c_str(), wanted) == nullptr) return {};
  if (realpath("/proc/self/exe", own) == nullptr) return {};
  return strcmp(wanted, own) == 0 ? kCastoraVersion : "";
}

std::string GetExeVersion() { return GetFileVersion(GetExePath()); }

std::wstring GetExeVersionW() { return AnsiToWide(GetExeVersion()); }
