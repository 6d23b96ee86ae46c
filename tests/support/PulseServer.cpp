// Private PulseAudio daemon for tests, configured entirely on its command line.
#include "tests/support/PulseServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace testsupport {
namespace {

// The daemon loads its modules in well under a second; a loaded machine may take several.
constexpr auto kStartDeadline = std::chrono::seconds(30);

}  // namespace

bool PulseServer::Start(const Options& options) {
  // A running daemon keeps its first options; a second Start changes nothing.
  if (!server_.empty()) return true;
  options_ = options;
  runtime_ = dir_ / "rt";
  std::string home = dir_ / "home";
  // mkdir's result is not checked, so directories that already exist do not stop the start.
  mkdir(runtime_.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  std::string rate = std::to_string(options.rate);
  // Anonymous auth on a socket in the private runtime directory lets any local client connect;
  // "spk" is a stereo null sink and "mic" a 440 Hz sine source, both at the chosen rate.
  std::vector<std::string> argv = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--disallow-exit",
      "--disable-shm=yes",
      "--log-target=stderr",
      "-L",
      "module-native-protocol-unix auth-anonymous=1 socket=" + runtime_ + "/native",
      "-L",
      "module-null-sink sink_name=spk rate=" + rate +
          " channels=2 sink_properties=device.description=TestSpeaker",
      "-L",
      "module-sine-source source_name=mic rate=" + rate + " frequency=440",
      "-L",
      "module-always-sink"};
  if (options.pipeSource) {
    std::string module;
    // The module's words are joined by single spaces into one -L argument, e.g.
    // "module-pipe-source source_name=pipe file=...".
    for (const std::string& word : pipeSourceModule()) module += (module.empty() ? "" : " ") + word;
    argv.push_back("-L");
    argv.push_back(module);
  }
  ChildProcess::Options popts;
  popts.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", runtime_}, {"PULSE_RUNTIME_PATH", runtime_}};
  popts.stderrPath = dir_ / "pulse.log";
  if (!process_.Start(argv, popts)) return false;
  server_ = "unix:" + runtime_ + "/native";
  // pactl info is tried every 100 ms for up to 30 s; a daemon that exits also ends the wait, and
  // the check below tells the two apart.
  bool up = WaitUntil(
      [this] {
        int code = -1;
        Pactl({"info"}, &code);
        return code == 0 || !process_.Running();
      },
      kStartDeadline, std::chrono::milliseconds(100));
  if (!up || !process_.Running()) {
    // Stop clears server_, so a later Start tries again.
    Stop();
    return false;
  }
  Pactl({"set-default-sink", "spk"});
  Pactl({"set-default-source", "mic"});
  return true;
}

std::vector<std::string> PulseServer::pipeSourceModule() const {
  return {"module-pipe-source",
          "source_name=pipe",
          "file=" + pipePath(),
          "format=s16le",
          "rate=" + std::to_string(options_.rate),
          "channels=" + std::to_string(options_.pipeChannels),
          "source_properties=device.description=PipeMicrophone"};
}

// Returns the module's index, the first tab-separated field of the first listed line that contains
// text: for "12\tmodule-pipe-source\t..." it is "12"; "" if no line matches.
std::string PulseServer::ModuleWith(const std::string& text) const {
  const std::string list = Pactl({"list", "short", "modules"});
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find('\n', at), list.size());
    const std::string line = list.substr(at, end - at);
    if (line.find(text) != std::string::npos) return line.substr(0, line.find('\t'));
    at = end + 1;
  }
  return "";
}

void PulseServer::Stop() {
  process_.Stop();
  server_.clear();
}

std::map<std::string, std::string> PulseServer::env() const {
  return {
      {"PULSE_SERVER", server_}, {"XDG_RUNTIME_DIR", runtime_}, {"HOME", dir_.path() + "/home"}};
}

void PulseServer::ApplyToProcessEnv() const { setenv("PULSE_SERVER", server_.c_str(), 1); }

std::string PulseServer::Pactl(const std::vector<std::string>& args, int* exitCode) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Every pactl call gets a 20 s limit and the daemon's environment.
  return RunCommand(argv, exitCode, std::chrono::seconds(20), env());
}

}  // namespace testsupport
