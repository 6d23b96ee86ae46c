// A development stand-in for the operator's services, listening on 127.0.0.1 only: the publishing
// service's login (demo accounts from a small JSON configuration, publish points on a local RTMP
// server), the analytics server's write API (accepts and records what it is sent), the crash
// services the uploader talks to (collect, error log, dump upload; each records what arrives) and
// the update service (answers the configured newest version). Tests run it in process;
// castora-devserver runs it alone. Its methods may be called from any thread; requests are served
// on cpprestsdk's threads.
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
  // The update check: a GET with "tag" and "ver" in its query, answered with the configured
  // {"ver","url"} (without an "update" block, "0.0.0.0" and no address: nothing newer).
  static constexpr const char* kUpdatePath = "/api/ApiHub/checkToolVer";

  // The crash services: the collect service takes the crash report (a JSON POST), the error-log
  // request comes as a GET with "?parameter=", and the dump-receiving service takes the zipped
  // dump as the multipart file field "upfile".
  static constexpr const char* kCollectPath = "/v1/collect/vorn_dump_collect";
  static constexpr const char* kErrorLogPath = "/api/LiveApi/dump";
  static constexpr const char* kDumpUploadPath = "/plimo/media/upfile.php";
  enum class CrashService { kCollect, kErrorLog, kDumpUpload };
  // An answer a crash service gives in place of its normal one (2xx with a short body).
  struct CrashReply {
    int status = 200;
    std::string body;
    bool hold = false;  // no answer until the server stops
  };
  // The file of one upload as it arrived.
  struct UploadedFile {
    std::string fileName;
    std::string contentType;
    std::string bytes;
  };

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
  std::string BaseUrl() const;    // "http://127.0.0.1:PORT"
  std::string LoginUrl() const;   // the login address in the shape the program is configured with
  std::string UpdateUrl() const;  // the update check's address, without its query

  void SetAnalyticsMode(AnalyticsMode mode);
  // Prints one line per login (user and result, never the digest) and per accepted analytics
  // request to standard output: for running the server by hand.
  void SetEcho(bool on);
  // Every request so far, in order of arrival.
  std::vector<Request> Requests() const;
  // The decoded form fields of each analytics request that was accepted, in order.
  std::vector<Params> AnalyticsCalls() const;

  // The next requests to the service get these answers, one each, in order; then it answers
  // normally again.
  void ScriptCrashReplies(CrashService service, std::vector<CrashReply> replies);
  // What arrived, answered or not, in order: the collect service's bodies, the error-log
  // requests' decoded "parameter" values, and the "upfile" part of each upload.
  std::vector<std::string> CrashReports() const;
  std::vector<std::string> ErrorLogs() const;
  std::vector<UploadedFile> DumpUploads() const;
  std::string CollectUrl() const;
  std::string ErrorLogUrl() const;
  std::string DumpUploadUrl() const;

  // Form decoding: "+" is a space, "%XX" a byte; a malformed escape stays as it is.
  static std::string FormDecode(const std::string& text);
  static Params ParseForm(const std::string& text);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
