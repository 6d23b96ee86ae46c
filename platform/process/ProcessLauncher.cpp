// posix_spawn behind LaunchDetached, and the waiter thread that reaps each child. The attribute and
// file-action objects are owned for the length of the call; the waiter owns nothing but the pid.
#include "platform/process/ProcessLauncher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/log/PlatformLog.h"

extern char** environ;

namespace platform {
namespace {

// The first descriptor the child does not keep: Castora's sockets and files (the RTMP connection,
// the analytics store) are not the updater's to hold open, whether or not they were opened with
// close-on-exec.
constexpr int kFirstClosedFd = 3;

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Waits for the child on a thread of its own: the updater may outlive the caller's interest in it
// (and Castora itself, which it replaces), so nobody would join that thread.
void ReapWhenDone(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the child stays a zombie until Castora ends: worth a line, not a failure.
    PLATFORM_LOG_INFO("LaunchDetached", "no thread to reap process %d: %s", static_cast<int>(pid),
                      e.what());
  }
}

}  // namespace

pid_t LaunchDetached(const std::string& path, const std::vector<std::string>& args,
                     std::string& error) {
  if (path.empty() || path[0] != '/') {
    error = "not an absolute path: " + path;
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnAttr attr;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  // A session of its own: the updater waits for Castora to end and must not go with Castora's
  // terminal or process group.
  posix_spawnattr_setflags(&attr.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  SpawnActions actions;
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, kFirstClosedFd);

  pid_t pid = -1;
  // glibc reports a failed exec (a missing or non-executable file) here, not as an exit status.
  const int rc =
      posix_spawn(&pid, path.c_str(), &actions.actions, &attr.attr, argv.data(), environ);
  if (rc != 0) {
    error = path + ": " + std::error_code(rc, std::generic_category()).message();
    return -1;
  }
  ReapWhenDone(pid);
  return pid;
}

}  // namespace platform
