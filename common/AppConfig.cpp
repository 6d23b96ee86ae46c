// The program's settings from HtmlURL.ini. The record is filled on the UI thread before any reader
// starts; creation through GetInstance is safe from any thread.
#include "common/AppConfig.h"

#include "CastoraDeployment.h"
#include "common/FileUtil.h"
#include "common/IniFile.h"
#include "common/TextConvert.h"
#include "common/TextUtil.h"

namespace {

constexpr const char* kSection = "PARAMS";
constexpr int32_t kMaxPort = 65535;

// A switch is 1 or 0; a negative number leaves the field, and a missing key or text that is not a
// number reads 0 and so turns the switch off.
void ApplySwitch(const std::string& value, int32_t& field) {
  int32_t number = StringToInt(value);
  if (number >= 0) field = number > 0 ? 1 : 0;
}

void ApplyText(const std::string& value, std::string& field) {
  if (!value.empty()) field = RemoveBlank(value);
}

}  // namespace

AppConfig::AppConfig()
    // The login and the update check carry a password digest and lead to running a downloaded
    // updater, and a crash dump may hold secrets: those go over TLS.
    : URL(std::string("https://") + kPublishServiceHost + "/v1/live/publish?v=2"),
      COUNTLY_URL(std::string("http://") + kAnalyticsHost),
      COUNTLY_KEY(kAnalyticsKey),
      DUMP_URL(std::string("https://") + kDumpServiceHost + "/api/LiveApi/dump"),
      UPDATE_URL(std::string("https://") + kUpdateServiceHost + "/api/ApiHub/checkToolVer"),
      DUMP_COLLECT_URL(std::string("https://") + kCollectServiceHost +
                       "/v1/collect/vorn_dump_collect"),
      DUMP_UPLOAD_URL(std::string("https://") + kDumpUploadHost + "/plimo/media/upfile.php") {}

AppConfig* AppConfig::GetInstance() {
  static AppConfig* instance = new AppConfig;  // never destroyed: read until the process ends
  return instance;
}

std::wstring AppConfig::LoadAppIni(const std::wstring& path) {
  if (IsDirExist(path)) return L"ini IsDirExist，file：" + path;
  if (!IsFileExist(path)) return L"ini not IsFileExist，file：" + path;
  if (!IsFileReadAble(path)) return L"ini not IsFileReadAble，file：" + path;

  IniFile ini;
  ini.Load(WideToUtf8(path));  // a file that cannot be parsed leaves every value empty
  auto value = [&](const char* key) { return ini.GetValue(kSection, key); };

  ApplyText(value("URL"), URL);
  ApplyText(value("COUNTLY_URL"), COUNTLY_URL);
  ApplyText(value("COUNTLY_KEY"), COUNTLY_KEY);
  if (std::string environ = RemoveBlank(value("ENVIRON")); !environ.empty()) {
    for (char& c : environ) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    ENVIRON = environ == "debug" ? "debug" : "prod";
  }
  // A port the network cannot have is not taken, so the analytics kit never gets one.
  if (int32_t port = StringToInt(value("COUNTLY_PORT")); port > 0 && port <= kMaxPort) {
    COUNTLY_PORT = port;
  }
  ApplySwitch(value("FFMPEG_LOG"), FFMPEG_LOG);
  ApplySwitch(value("SHOW_ABOUT"), SHOW_ABOUT);
  ApplySwitch(value("AUTO_UPDATE"), AUTO_UPDATE);
  ApplyText(value("DUMP_URL"), DUMP_URL);
  ApplyText(value("UPDATE_URL"), UPDATE_URL);
  ApplyText(value("UPDATE_TAG"), UPDATE_TAG);
  ApplyText(value("DUMP_COLLECT_URL"), DUMP_COLLECT_URL);
  ApplyText(value("DUMP_UPLOAD_URL"), DUMP_UPLOAD_URL);
  return {};
}

std::map<std::string, std::string> AppConfig::ToMap() const {
  return {{"URL", URL},
          {"COUNTLY_URL", COUNTLY_URL},
          {"ENVIRON", ENVIRON},
          {"COUNTLY_PORT", IntToString(COUNTLY_PORT)}};
}
