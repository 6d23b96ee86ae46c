// A private X server for tests: Xvfb on a display number it chooses itself (-displayfd), never a
// fixed one, ended by process id. No window manager runs on it.
#pragma once

#include <chrono>
#include <string>

#include "tests/support/TestSupport.h"

namespace testsupport {

class XvfbServer {
 public:
  ~XvfbServer() { Stop(); }
  // Starts Xvfb with one screen of the given size (24-bit) and waits until it serves. extraArgs
  // go to Xvfb as they stand (for example {"-extension", "MIT-SHM"} to switch one off).
  bool Start(int width = 1920, int height = 1080, const std::vector<std::string>& extraArgs = {});
  void Stop();
  pid_t pid() { return process_.pid(); }
  // ":N", for DISPLAY or xcb_connect.
  const std::string& display() const { return display_; }
  // Environment for child processes that should draw on this display.
  std::map<std::string, std::string> env() const { return {{"DISPLAY", display_}}; }
  // Environment for a Qt program on its xcb platform drawing on this display, with extra added.
  // Qt reads the server's keyboard map through xkbcommon, whose strndup of a reply that is not
  // NUL-terminated trips the strict string checks of a sanitizer run, so the child runs without
  // them.
  std::map<std::string, std::string> QtEnv(std::map<std::string, std::string> extra = {}) const;
  // Runs the disabled tests of suite from this very test binary in a child drawing on this
  // display with Qt's xcb platform (the windows' test application reads CASTORA_TEST_QPA), with
  // marker set so the child knows itself. Returns its output (stderr included); exitCode receives
  // its status.
  std::string RunQtTestsInChild(const std::string& suite, const std::string& marker, int* exitCode,
                                std::chrono::seconds deadline) const;
  // Runs an X client (xdotool, xsetroot, xwininfo, ...) against this display; returns its output.
  std::string Run(const std::vector<std::string>& argv, int* exitCode = nullptr) const;

 private:
  ChildProcess process_;
  std::string display_;
};

}  // namespace testsupport
