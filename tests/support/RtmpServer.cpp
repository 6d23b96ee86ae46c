// Private nginx-rtmp for tests, configured from a file written into the test's temporary folder.
#include "tests/support/RtmpServer.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace testsupport {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(30);
// nginx picks the port from its config; another program may take a "free" port in between.
constexpr int kStartTries = 3;

}  // namespace

bool RtmpServer::Start() {
  if (port_ > 0) return true;
  recordDir_ = dir_ / "rec";
  mkdir(recordDir_.c_str(), 0755);
  mkdir((dir_ / "logs").c_str(), 0755);
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    int port = FreeTcpPort();
    std::string conf =
        "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "error_log " +
        dir_.path() +
        "/error.log info;\n"
        "pid " +
        dir_.path() +
        "/nginx.pid;\n"
        "events { worker_connections 64; }\n"
        // nginx's own access log is under /var/log, which only root may write.
        "rtmp {\n  access_log " +
        dir_.path() + "/access.log;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
        ";\n"
        "    application live {\n      live on;\n      drop_idle_publisher 10s;\n"
        "      record all;\n      record_path " +
        recordDir_ +
        ";\n      record_unique on;\n"
        "    }\n  }\n}\n";
    WriteFile(dir_ / "nginx.conf", conf);
    ChildProcess::Options options;
    options.stderrPath = dir_ / "nginx.stderr";
    if (!process_.Start({"nginx", "-c", dir_ / "nginx.conf", "-p", dir_.path() + "/"}, options)) {
      return false;
    }
    bool up =
        WaitUntil([&] { return TcpPortAnswers(port) || !process_.Running(); }, kStartDeadline);
    if (up && process_.Running()) {
      port_ = port;
      return true;
    }
    process_.Stop();
  }
  return false;
}

void RtmpServer::Stop() {
  process_.Stop();
  port_ = -1;
}

void RtmpServer::Freeze() { process_.Signal(SIGSTOP); }
void RtmpServer::Thaw() { process_.Signal(SIGCONT); }
void RtmpServer::Kill() {
  process_.Signal(SIGKILL);
  process_.Stop();
  port_ = -1;
}

std::string RtmpServer::Url(const std::string& name) const { return server() + "/live/" + name; }

std::vector<std::string> RtmpServer::Recordings(const std::string& name) const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(recordDir_, ec)) {
    std::string file = entry.path().filename().string();
    if (file.rfind(name + "-", 0) == 0 && file.size() > 4 &&
        file.compare(file.size() - 4, 4, ".flv") == 0) {
      out.push_back(entry.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string RtmpServer::WaitForRecording(const std::string& name,
                                         std::chrono::milliseconds deadline) const {
  // nginx writes the file while the stream runs and finishes it when the publisher leaves; the
  // log line "record: ... done" (or a steady file size) tells that it is complete.
  std::string found;
  uintmax_t lastSize = 0;
  int steady = 0;
  WaitUntil(
      [&] {
        auto files = Recordings(name);
        if (files.empty()) return false;
        found = files.back();
        std::error_code ec;
        uintmax_t size = std::filesystem::file_size(found, ec);
        steady = (size > 0 && size == lastSize) ? steady + 1 : 0;
        lastSize = size;
        return steady >= 5;
      },
      deadline, std::chrono::milliseconds(100));
  return steady >= 5 ? found : std::string();
}

std::string RtmpServer::errorLog() const { return ReadFile(dir_ / "error.log"); }

}  // namespace testsupport
