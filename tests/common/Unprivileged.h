// Runs a check as a user without rights to other users' files. Tests run as root on CI, and root
// passes every access test, so refusals can only be seen from such a process.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace commontest {

constexpr uid_t kNobody = 65534;
constexpr int kCannotDropRights = 100;

// Runs check in a child process, as nobody when this process is root (else as this user), and
// returns the child's exit code (-1 when it did not exit normally). The files it checks must be
// reachable by that user (a test's temporary folder is 0700: make it 0755 first).
inline int RunUnprivileged(const std::function<int()>& check) {
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(kCannotDropRights);
    }
    _exit(check());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace commontest
