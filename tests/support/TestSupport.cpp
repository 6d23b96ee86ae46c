// Temporary folders, ports, child processes and deadline waits for the tests.
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

// MergedEnv reads this live array, so a child starts from the environment as it is at spawn time,
// including changes made with setenv.
extern char** environ;

namespace testsupport {
namespace {

// Builds a sorted "KEY=VALUE" list from the parent's variables, then from extra, which overrides
// any same-named key. The map keeps one entry per key, so PATH=/bin in the environment plus {PATH:
// /x} in extra gives the single line "PATH=/x".
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    // Entries without '=' are dropped. The split is at the first '=', so "A=b=c" gives key "A" and
    // value "b=c".
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into the buffers of `strings`, which must outlive the result and stay
// unchanged while it is used. The trailing null ends the array, as posix_spawn requires for argv
// and envp.
std::vector<char*> CPointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's with a unique suffix and creates
  // the folder.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/castora-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // On failure path_ stays empty, so the destructor removes nothing.
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool CurrentFolder::Enter(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return false;
  std::filesystem::current_path(folder, ec);
  if (ec) return false;
  // Only the first successful Enter records a folder, so the destructor returns to the folder that
  // was current before the first Enter, even after several Enters.
  if (previous_.empty()) previous_ = here;
  return true;
}

CurrentFolder::~CurrentFolder() {
  std::error_code ec;
  if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
}

// Binding to port 0 lets the kernel choose an unused loopback port, and getsockname reads it back.
// The socket is closed before returning, so the port is only known to be free at that moment.
// Returns -1 on any failure.
int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool TcpPortAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

double TimeScale() {
  // Read once and cached for the process. A missing value, an unparsable one (atof gives 0) or
  // anything below 1 becomes 1, so scaling only ever lengthens a time: "3" gives 3.0, and "0.5"
  // gives 1.0.
  static const double scale = [] {
    const char* text = std::getenv("CASTORA_TIME_SCALE");
    const double s = text != nullptr ? std::atof(text) : 0;
    return s >= 1 ? s : 1.0;
  }();
  return scale;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  // Rounded to the nearest millisecond, so 250 ms at scale 1.5 becomes 375 ms.
  return std::chrono::milliseconds(std::llround(static_cast<double>(d.count()) * TimeScale()));
}

double Scaled(double seconds) { return seconds * TimeScale(); }

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
               std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The condition is checked before the clock, so it runs at least once even with a zero
    // deadline, and it is checked once more after the final sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv, const Options& options) {
  if (pid_ > 0 || argv.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto redirect = [&](int fd, const std::string& path) {
    posix_spawn_file_actions_addopen(&actions, fd, path.empty() ? "/dev/null" : path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  };
  // Standard input is always /dev/null, so a child never waits for input from the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  redirect(1, options.stdoutPath);
  if (!options.stderrPath.empty() && options.stderrPath == options.stdoutPath) {
    // The two streams share one descriptor and one file offset. Opening the file twice with
    // O_TRUNC would give two separate offsets that overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    redirect(2, options.stderrPath);
  }
  // These are applied after the standard streams, so an entry whose child fd is 1 or 2 replaces
  // the redirection set above.
  for (auto [childFd, parentFd] : options.keepFds) {
    posix_spawn_file_actions_adddup2(&actions, parentFd, childFd);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a stop reaches whatever the peer starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id; Stop relies on this when it calls kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergedEnv(options.env);
  auto argp = CPointers(args);
  auto envp = CPointers(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  pid_ = pid;
  // Cleared so that Wait does not report an earlier child's status.
  status_ = -1;
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, a result of 0 means the child is still running. A result equal to the pid means
  // the child has ended and is now reaped, so its status is kept and pid_ is cleared. Any other
  // result reports the child as not running but leaves pid_ set.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds deadline) {
  // For a reaped child this returns its exit code if it exited normally. It returns -1 if the
  // child died from a signal, or if status_ is still -1.
  if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  // On timeout the child keeps running and stays tracked; RunCommand then Stops it.
  if (!WaitUntil([this] { return !Running(); }, deadline, std::chrono::milliseconds(10))) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  pid_t pid = pid_;
  kill(pid, SIGCONT);  // a peer frozen by a test must be able to act on SIGTERM
  kill(pid, SIGTERM);
  // A child that exits within the grace period has already been reaped by Running. Otherwise
  // SIGKILL and a blocking waitpid collect its status.
  if (!WaitUntil([this] { return !Running(); }, grace, std::chrono::milliseconds(10))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status_, 0);
    pid_ = -1;
  }
  // The group id equals the child's pid, so this reaches processes left in its group even after
  // the child itself is gone.
  kill(-pid, SIGKILL);  // leftovers of its process group
}

// Orphaned descendants are reparented to this process instead of to init, so waitpid here can
// collect them.
void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Unlike ChildProcess::Start, this does no PATH lookup and sets no process group; the caller must
// reap the returned pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = MergedEnv(env);
  auto argp = CPointers(args);
  auto envp = CPointers(environment);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

namespace {

// The children of this process as /proc lists them (field 4 of /proc/PID/stat is the parent).
std::vector<pid_t> ChildrenOfSelf() {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    // Only all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat");
    // The command name in parentheses may itself contain spaces or ')', so fields are read after
    // the last ')'. For example, "123 (a b) S 1 ..." leaves "S 1 ...", which gives state S and
    // parent 1.
    size_t close = stat.rfind(')');
    // A process that exits between the listing and the read gives an empty file here and is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    if (parent == getpid()) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

}  // namespace

std::map<pid_t, int> ReapChildren(std::chrono::milliseconds deadline,
                                  const std::vector<pid_t>& keep) {
  std::map<pid_t, int> reaped;
  // waitpid(-1) reaps any ended child, including one listed in keep, so kept children can also
  // appear in the result.
  auto reapEnded = [&] {
    for (;;) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      reaped[pid] = status;
    }
  };
  auto others = [&] {
    std::vector<pid_t> left = ChildrenOfSelf();
    std::erase_if(left,
                  [&](pid_t p) { return std::find(keep.begin(), keep.end(), p) != keep.end(); });
    return left;
  };
  bool done = WaitUntil(
      [&] {
        // Reaping must come before listing, because an ended but unreaped child still appears in
        // /proc with this process as its parent.
        reapEnded();
        return others().empty();
      },
      deadline, std::chrono::milliseconds(5));
  if (!done) {
    // Children still alive at the deadline are killed and waited for without WNOHANG, so each is
    // reported with its SIGKILL status.
    for (pid_t pid : others()) {
      kill(pid, SIGKILL);
      int status = 0;
      if (waitpid(pid, &status, 0) == pid) reaped[pid] = status;
    }
  }
  return reaped;
}

std::string RunCommand(const std::vector<std::string>& argv, int* exitCode,
                       std::chrono::milliseconds deadline,
                       const std::map<std::string, std::string>& env, bool mergeStderr) {
  TempDir dir;
  ChildProcess child;
  ChildProcess::Options options;
  options.env = env;
  options.stdoutPath = dir / "out";
  // The same path for both streams makes Start dup stderr onto stdout, so lines interleave in the
  // order they were written.
  if (mergeStderr) options.stderrPath = dir / "out";
  int code = -1;
  if (child.Start(argv, options)) {
    code = child.Wait(deadline);
    // Wait also returns -1 for a child killed by a signal. Stop then does nothing, because that
    // child is already reaped.
    if (code == -1) child.Stop();
  }
  // The code is also -1 when the program could not be started. The output is then empty, because
  // ReadFile returns nothing for a missing file.
  if (exitCode) *exitCode = code;
  return ReadFile(dir / "out");
}

FileSizeLimit::FileSizeLimit(int64_t bytes) {
  struct rlimit limit {};
  // If the limit cannot be read, nothing changes and ok() stays false.
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  saved_ = limit.rlim_cur;
  // Ignored before the limit drops, so no write can raise the signal in between.
  signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit changes and the hard limit is kept, so setrlimit fails (ok_ false) when
  // bytes exceeds the hard limit.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  if (!ok_) return;
  struct rlimit limit {};
  // The limit is read again to keep the current hard limit; only the saved soft limit is put back.
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(saved_);
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, SIG_DFL);
}

std::string ReadFile(const std::string& path) {
  // A missing or unreadable file yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool HaveProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

const TempDir& EngineLogDir() {
  // Static initialisation runs once, even when several threads call this first, so there is only
  // ever one folder.
  static const TempDir* dir = [] {
    // Kept to the end: the log writes there until the process exits. The folder goes at exit; an
    // open log file stays valid for a thread still writing after that.
    static TempDir* d = new TempDir;
    // Overwrites any inherited value. Children started later inherit it through MergedEnv.
    setenv("STREAMCORE_LOG_DIR", d->path().c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(d->path(), ec);
    });
    return d;
  }();
  return *dir;
}

struct Regex::Compiled {
  std::regex re;
};

// An invalid pattern throws std::regex_error here, not at the first match.
Regex::Regex(const std::string& pattern) : compiled_(new Compiled{std::regex(pattern)}) {}
Regex::~Regex() = default;
bool Regex::Matches(const std::string& text) const { return std::regex_match(text, compiled_->re); }
bool Regex::Finds(const std::string& text) const { return std::regex_search(text, compiled_->re); }

// Pictures carry the sound clock, so two of them can share a time stamp when the sound is late
// (kept by design: the FLV muxer accepts it); ffmpeg's own null output then complains of equal
// time stamps.
std::string DecoderErrors(const std::string& ffmpegOutput) {
  std::istringstream lines(ffmpegOutput);
  std::string line, errors;
  bool sharedStamp = false;
  while (std::getline(lines, line)) {
    if (line.find("non monotonically increasing dts") != std::string::npos) {
      sharedStamp = true;
    } else if (!(sharedStamp && line.find("Last message repeated") != std::string::npos)) {
      errors += line + "\n";
    }
  }
  return errors;
}

}  // namespace testsupport
