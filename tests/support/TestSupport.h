// Building blocks for tests that run real peers: private temporary folders, free loopback ports,
// child processes ended by process id, and waits that always have a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// For code that writes into the current folder: Enter makes a folder the process's current
// folder until destruction, when the one before is current again.
class CurrentFolder {
 public:
  CurrentFolder() = default;
  ~CurrentFolder();
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;
  bool Enter(const std::string& folder);

 private:
  std::string previous_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picked it).
int FreeTcpPort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool TcpPortAnswers(int port);

// How many times slower this build runs than a normal one: the sanitizer stages of scripts/test
// set CASTORA_TIME_SCALE (the README names it), and it is 1 otherwise. Timing tests scale their
// deadlines and the bounds that a slowed thread moves (a lateness, not a rate or a drift) by it,
// so that they run, and keep their checks, in every build.
double TimeScale();
// A duration or a bound in seconds, scaled by TimeScale().
std::chrono::milliseconds Scaled(std::chrono::milliseconds d);
double Scaled(double seconds);

// Polls cond every few milliseconds until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
               std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A child process started with an argument vector (no shell) and ended by its process id.
class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;    // added to (or replacing in) the test's environment
    std::string stdoutPath;                    // empty: /dev/null
    std::string stderrPath;                    // empty: /dev/null
    std::vector<std::pair<int, int>> keepFds;  // (fd in the child, fd in the parent) to pass on
  };
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (looked up in PATH). Returns false when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const Options& options);
  bool Start(const std::vector<std::string>& argv) { return Start(argv, Options{}); }
  pid_t pid() const { return pid_; }
  bool Running();
  // Sends a signal to the process.
  void Signal(int sig);
  // SIGTERM, then SIGKILL after the grace period; reaps the child. Safe to call twice.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the process to end by itself; returns its exit status, or -1 on timeout.
  int Wait(std::chrono::milliseconds deadline);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Orphans of this process's descendants (the uploader a crashed program started, say) become
// children of this process, so that ReapChildren waits for them too. Call before starting them.
void AdoptOrphans();
// Starts argv (no shell; standard input from /dev/null, output inherited) with env added to this
// process's environment. Returns the process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env = {});
// Reaps this process's children until none is left but those in keep, and returns the wait status
// of each child it reaped, by process id. At the deadline the others are killed, reaped and
// reported with the rest.
std::map<pid_t, int> ReapChildren(std::chrono::milliseconds deadline,
                                  const std::vector<pid_t>& keep = {});

// Runs a command to completion and returns its standard output (stderr is discarded unless
// mergeStderr). exitCode receives the exit status (-1 when killed at the deadline).
std::string RunCommand(const std::vector<std::string>& argv, int* exitCode = nullptr,
                       std::chrono::milliseconds deadline = std::chrono::seconds(120),
                       const std::map<std::string, std::string>& env = {},
                       bool mergeStderr = false);

// What the decoders complained of in ffmpeg's output, leaving out ffmpeg's own null output's
// complaint about pictures that share a time stamp (which says nothing about the stream).
std::string DecoderErrors(const std::string& ffmpegOutput);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);
// True when the program is found in PATH.
bool HaveProgram(const std::string& name);

// A private folder for the engine log of this test process ($STREAMCORE_LOG_DIR). The log keeps
// its folder for the life of the process, so every test of the process shares this one; call it
// before anything logs.
const TempDir& EngineLogDir();

// While it lives, every file this process writes is limited to `bytes` (RLIMIT_FSIZE): a write
// past the limit writes what fits and then fails with EFBIG, as one to a full disk fails with
// ENOSPC (SIGXFSZ, which would end the process, is ignored meanwhile). It holds for every thread
// of the process and for the processes it starts meanwhile; destruction lifts it again.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(int64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  uint64_t saved_ = 0;  // the soft limit before
};

// A regular expression (ECMAScript syntax), compiled once. std::regex is instantiated only in
// TestSupport.cpp: in every test file that used it, it cost more compile time than the tests.
class Regex {
 public:
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool Matches(const std::string& text) const;  // the whole text
  bool Finds(const std::string& text) const;    // somewhere in the text

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace testsupport
