// What the uploader sends once the presenter has agreed, in three phases: the crash report to the
// collect service, the error-log request with the presenter's description, and the zipped dump to
// the dump-receiving service (after which the dump is deleted). Runs on the upload worker thread;
// every request has an overall time limit, so the worker always ends. curl_global_init must have
// run before.
#pragma once

#include <string>

// Where and how long: the service addresses are deployment settings (HtmlURL.ini can set them).
struct UploadSettings {
  std::string collectUrl;     // the report's POST
  std::string dumpUploadUrl;  // the ZIP's multipart POST
  // A stalled server costs at most these: the connection, a whole report or error-log request,
  // and an upload of the ZIP (the base plus its size at a slow uplink's rate).
  long connectTimeoutMs = 3000;
  long requestTimeoutMs = 15000;
  long uploadBaseTimeoutMs = 15000;
  long uploadBytesPerSecond = 32 * 1024;
};

// What the dialog hands the worker.
struct UploadJob {
  std::string report;     // the crash report's JSON text
  std::string UploadUrl;  // the error-log request's address
  std::string DumpFilePath;
  std::string ExeName;
  std::string ToolVersion;
  std::string description;  // UTF-8, already passed through StripUrlChars
  std::string station;      // always empty
  std::string uin;          // always empty
  std::string programDir;   // the only folder a dump is taken from
};

// What happened, for the tests (the presenter is told nothing).
struct UploadOutcome {
  int collectTries = 0;
  bool collected = false;  // the collect service answered 2xx
  int errorLogTries = 0;
  bool errorLogged = false;  // the error-log request got a non-empty reply
  bool zipped = false;
  long uploadStatus = 0;  // the dump-receiving service's HTTP status; 0 when not sent
  bool dumpDeleted = false;
};

// The worker's body: the three phases in order.
UploadOutcome UploadThreadProc(const UploadJob& job, const UploadSettings& settings);

// Posts a JSON body, up to 6 tries; true on a status from 200 to 206. tries counts the attempts.
bool PostJson(const std::string& url, const std::string& body, const UploadSettings& settings,
              int& tries);
// Posts the crash report to the collect service.
bool PostDumpJson(const std::string& report, const UploadSettings& settings, int& tries);
