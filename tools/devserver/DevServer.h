// A development stand-in for the operator's services, listening on 127.0.0.1 only: the publishing
// service's login (demo accounts from a small JSON configuration, publish points on a local RTMP
// server) and the analytics server's write API (accepts and records what it is sent). Tests run it
// in process; castora-devserver runs it alone. Its methods may be called from any thread; requests
// are served on cpprestsdk's threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

class DevServer {
 public:
  // One request as it arrived: method, path with its query exactly as sent, headers, body.
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  using Params = std::map<std::string, std::string>;

  // How the analytics endpoint answers: records and accepts, fails with status 500, or holds each
  // request without an answer until the server stops.
  enum class AnalyticsMode { kAccept, kFail, kHang };

  static constexpr const char* kLoginPath = "/v1/live/publish";
  static constexpr const char* kAnalyticsPath = "/i";

  DevServer();
  ~DevServer();  // Stop
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Takes the configuration (JSON text, see devserver.json). Returns "" or the error.
  std::string Configure(const std::string& configJson);
  // Listens on 127.0.0.1:port; port 0 picks a free one. Returns "" or the error.
  std::string Start(int port = 0);
  // Answers held requests with 503 and closes the listener. Safe to call twice.
  void Stop();

  int port() const;
  std::string BaseUrl() const;   // "http://127.0.0.1:PORT"
  std::string LoginUrl() const;  // the login address in the shape the program is configured with

  void SetAnalyticsMode(AnalyticsMode mode);
  // Prints one line per login (user and result, never the digest) and per accepted analytics
  // request to standard output: for running the server by hand.
  void SetEcho(bool on);
  // Every request so far, in order of arrival.
  std::vector<Request> Requests() const;
  // The decoded form fields of each analytics request that was accepted, in order.
  std::vector<Params> AnalyticsCalls() const;

  // Form decoding: "+" is a space, "%XX" a byte; a malformed escape stays as it is.
  static std::string FormDecode(const std::string& text);
  static Params ParseForm(const std::string& text);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
