// The program's settings from HtmlURL.ini: service addresses and switches. Castora and the engine
// library compile this one declaration; the engine reads FFMPEG_LOG through a pointer the host
// hands it, so the field order and types are part of the contract. Filled once on the UI thread
// before any reader starts, then only read (from any thread).
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct AppConfig {
  // Field order and types are shared with the engine library: append only.
  std::string URL;               // login and publish-settings request
  std::string COUNTLY_URL;       // analytics server
  int32_t COUNTLY_PORT = 80;     // analytics server port, 1..65535
  std::string COUNTLY_KEY;       // analytics application key
  std::string ENVIRON = "prod";  // "debug" or "prod"
  int32_t FFMPEG_LOG = 0;        // 1: the engine writes FFmpeg's log lines to its FFmpeg log file
  int32_t SHOW_ABOUT = 1;        // 0: the main window hides its upgrade tab
  int32_t AUTO_UPDATE = 1;       // 1: the login window starts the update check
  std::string DUMP_URL;          // crash-report address handed to the uploader
  std::string UPDATE_URL;        // update check request
  std::string UPDATE_TAG = "base";  // update channel
  std::string DUMP_COLLECT_URL;     // the uploader's crash report (collect service)
  std::string DUMP_UPLOAD_URL;      // the uploader's zipped dump (dump-receiving service)

  // Sets the service addresses and the key: the deployment's settings, chosen when it is built.
  AppConfig();

  // The one record of the process, created with its defaults on first use and never destroyed.
  // Castora only: the engine gets its pointer from the host.
  static AppConfig* GetInstance();

  // Reads the PARAMS section of the file and applies its values. Returns an empty string when the
  // file was read, else a message naming the path; on a message every field keeps its value.
  std::wstring LoadAppIni(const std::wstring& path);

  // "URL", "COUNTLY_URL", "ENVIRON" and "COUNTLY_PORT" for analytics; never the key.
  std::map<std::string, std::string> ToMap() const;
};
