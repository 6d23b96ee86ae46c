// A private RTMP server for tests: nginx with the RTMP module on a free loopback port, application
// "live", recording every published stream into recordDir() when the publisher leaves.
// Freeze() stops the process (a stalled server), Kill() drops it; ended by process id.
#pragma once

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testsupport {

class RtmpServer {
 public:
  ~RtmpServer() { Stop(); }
  bool Start();
  void Stop();
  void Freeze();
  void Thaw();
  void Kill();

  int port() const { return port_; }
  // "rtmp://127.0.0.1:PORT/live/NAME"
  std::string Url(const std::string& name) const;
  std::string server() const { return "rtmp://127.0.0.1:" + std::to_string(port_); }
  const std::string& recordDir() const { return recordDir_; }
  // Record files of a stream name ("NAME-<id>.flv"), sorted.
  std::vector<std::string> Recordings(const std::string& name) const;
  // Waits until a record file of the name exists and nginx has finished writing it.
  std::string WaitForRecording(const std::string& name,
                               std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  std::string errorLog() const;

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = -1;
  std::string recordDir_;
};

}  // namespace testsupport
