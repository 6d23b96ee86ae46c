// Private Xvfb for tests. The display number comes back on a pipe (-displayfd), so two test
// processes never fight over a number.
#include "tests/support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testsupport {
namespace {

// Xvfb usually answers within a second; a loaded machine may take several.
constexpr auto kStartDeadline = std::chrono::seconds(30);

}  // namespace

bool XvfbServer::Start(int width, int height, const std::vector<std::string>& extraArgs) {
  if (!display_.empty()) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  ChildProcess::Options options;
  options.keepFds = {{3, fds[1]}};
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // Nothing under test draws with OpenGL. Without GLX, Xvfb does not load Mesa's renderer, the
  // slow part of its start: seconds on a busy machine, enough to miss the deadline at a peak.
  std::vector<std::string> argv = {"Xvfb",     "-displayfd", "3",         "-screen",
                                   "0",        screen,       "-nolisten", "tcp",
                                   "-noreset", "-extension", "GLX"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  bool started = process_.Start(argv, options);
  close(fds[1]);
  std::string number;
  auto end = std::chrono::steady_clock::now() + kStartDeadline;
  while (started && std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char c;
      ssize_t n = read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') break;
      number += c;
    } else if (!process_.Running()) {
      break;
    }
  }
  close(fds[0]);
  if (number.empty()) {
    process_.Stop();
    return false;
  }
  display_ = ":" + number;
  return true;
}

void XvfbServer::Stop() {
  process_.Stop();
  display_.clear();
}

std::string XvfbServer::Run(const std::vector<std::string>& argv, int* exitCode) const {
  return RunCommand(argv, exitCode, std::chrono::seconds(30), env());
}

std::string XvfbServer::RunQtTestsInChild(const std::string& suite, const std::string& marker,
                                          int* exitCode, std::chrono::seconds deadline) const {
  return RunCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                     "--gtest_filter=" + suite + ".DISABLED_*"},
                    exitCode, deadline, QtEnv({{"CASTORA_TEST_QPA", "xcb"}, {marker, "1"}}), true);
}

std::map<std::string, std::string> XvfbServer::QtEnv(
    std::map<std::string, std::string> extra) const {
  extra["DISPLAY"] = display_;
  extra["QT_QPA_PLATFORM"] = "xcb";
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    extra["ASAN_OPTIONS"] = std::string(asan) + ":strict_string_checks=0";
  }
  return extra;
}

}  // namespace testsupport
