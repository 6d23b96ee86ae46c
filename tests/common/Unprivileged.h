// Runs a check as a user without rights to other users' files. Tests run as root on CI, and root
// passes every access test, so refusals can only be seen from such a process.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace commontest {

constexpr uid_t kNobody = 65534;
constexpr int kCannotDropRights = 100;
constexpr int kCannotEnterFolder = 101;

// Runs check in a child process inside folder, as nobody when this process is root (else as this
// user), and returns the child's exit code (-1 when it did not exit normally). The check names the
// files it looks at relative to folder: the child enters it before it drops its rights, so only
// the folder itself must let that user in (a test's temporary folder is 0700: make it 0755), not
// the folders above it, which may be private ($TMPDIR).
inline int RunUnprivileged(const std::string& folder, const std::function<int()>& check) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(kCannotEnterFolder);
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
