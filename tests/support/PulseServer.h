// A private PulseAudio daemon for tests: its own runtime folder and HOME in a temporary folder, a
// null sink "spk" (its monitor is the desktop sound) and a 440 Hz sine source "mic", optionally a
// pipe source fed with exact bytes. Clients reach it through PULSE_SERVER; ended by process id.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testsupport {

class PulseServer {
 public:
  struct Options {
    int rate = 48000;
    // Adds source "pipe" (listed as "PipeMicrophone") reading s16le mono at `rate` from
    // pipePath().
    bool pipeSource = false;
    int pipeChannels = 1;
  };
  ~PulseServer() { Stop(); }
  bool Start(const Options& options);
  bool Start() { return Start(Options{}); }
  void Stop();

  // "unix:<runtime>/native": the value of PULSE_SERVER for every client.
  const std::string& server() const { return server_; }
  std::map<std::string, std::string> env() const;
  // Points this process's own PulseAudio clients (the code under test) at the daemon.
  void ApplyToProcessEnv() const;
  // The FIFO of the pipe source (when asked for): write bytes in real time.
  std::string pipePath() const { return runtime_ + "/mic.fifo"; }
  // The module and arguments the pipe source is loaded with, for loading it again after it was
  // unloaded (pactl load-module ...).
  std::vector<std::string> pipeSourceModule() const;
  // The index of the first loaded module whose line in pactl's short list holds `text`; empty for
  // none.
  std::string ModuleWith(const std::string& text) const;
  // Runs pactl against the daemon; returns its output.
  std::string Pactl(const std::vector<std::string>& args, int* exitCode = nullptr) const;

 private:
  Options options_;
  TempDir dir_;
  ChildProcess process_;
  std::string runtime_;
  std::string server_;
};

}  // namespace testsupport
