// The crash context: crash parameters for the crash handler, and DUMP.ini. Called on the UI
// thread; the crash handler's own update is safe from any thread.
#include "common/CrashContext.h"

#include <cpprest/json.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/AppConfig.h"
#include "common/FileUtil.h"
#include "common/IniFile.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "platform/crashdump/CrashReporter.h"
#include "platform/log/PlatformLog.h"

namespace {

// Appended to the folder text, so the file is always DUMP.ini directly inside the folder handed to
// DumpIniPath.
constexpr const char* kDumpIni = "/DUMP.ini";
constexpr const char* kDumpSection = "DUMP";
constexpr const wchar_t* kReporterName = L"/Faultpost";

using Members = std::vector<std::pair<const char*, std::string>>;

// Every member becomes a JSON string value, so quotes, backslashes and control characters in the
// texts come out escaped and the object stays valid.
std::string Serialize(const Members& members) {
  web::json::value object = web::json::value::object();
  for (const auto& [name, text] : members) object[name] = web::json::value::string(text);
  return object.serialize();
}

// Cuts UTF-8 text to at most size bytes without splitting a character.
void CutUtf8(std::string& text, size_t size) {
  // The loop below steps back while the byte at the cut point is a UTF-8 continuation byte
  // (10xxxxxx), so the cut lands before a lead byte; e.g. "aé" (61 C3 A9) cut to 2 finds A9, steps
  // back to 1 and keeps "a".
  if (text.size() <= size) return;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
}

// An INI value stays on its line: the server's texts could hold line breaks.
std::string IniValue(const std::wstring& text) {
  std::string value = WideToAnsi(text);
  // Only CR and LF are dropped, so a multi-line text is joined onto one line rather than cut at
  // its first break.
  std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
  return value;
}

std::string DumpIniPath(const std::wstring& folder) { return WideToUtf8(folder) + kDumpIni; }

}  // namespace

std::wstring DumpFilePathFor(const std::wstring& exePath) {
  return PathDir(exePath) + L"/" + PathStem(exePath) + L".dmp";
}

std::string BuildCrashReportParams(const AppConfig& config, const UserInfo& user,
                                   const std::wstring& exePath) {
  Members members = {
      {"UploadUrl", config.DUMP_URL},
      {"DumpFilePath", WideToUtf8(DumpFilePathFor(exePath))},
      {"Account", WideToUtf8(user.user)},
      {"VornId", WideToUtf8(user.Uin)},
      {"ExeName", WideToUtf8(PathStem(exePath))},
      {"ToolVersion", GetExeVersion()},
      {"OutResolution", WideToUtf8(user.GetOutResolution())},
  };
  std::string json = Serialize(members);
  // Each pass shortens the currently longest value by the number of bytes the JSON is over; e.g.
  // 40 over with a 300-byte longest value leaves it at most 260 bytes. A value shorter than the
  // excess is emptied, and the next pass picks another.
  while (json.size() > crashdump::kMaxParamsBytes) {
    auto longest = std::max_element(
        members.begin(), members.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    size_t excess = json.size() - crashdump::kMaxParamsBytes;
    CutUtf8(longest->second, longest->second.size() > excess ? longest->second.size() - excess : 0);
    // Serialized again because escaping can make the JSON longer than the raw bytes removed, so
    // one cut may not be enough.
    json = Serialize(members);
  }
  return json;
}

void SetupCrashReport(int install) {
  std::wstring exePath = GetExePath();
  // Without the program's path neither the dump file nor the uploader can be named, so the crash
  // handler is left as it was.
  if (exePath.empty()) {
    std::printf("(%d): can't get filename\n", __LINE__);
    return;
  }
  const AppConfig& config = *AppConfig::GetInstance();
  std::string reporter = WideToUtf8(PathDir(exePath) + kReporterName);
  std::string params = BuildCrashReportParams(config, *UserInfo::GetInstance(), exePath);
  bool done = false;
  // Installing also gives the handler the dump path, program path and version; an update only
  // replaces the uploader, address and parameters.
  if (install != 0) {
    crashdump::CrashProgram program{WideToUtf8(DumpFilePathFor(exePath)), WideToUtf8(exePath),
                                    GetExeVersion()};
    done = crashdump::InstallCrashReporter(program, reporter.c_str(), config.DUMP_URL.c_str(),
                                           params.c_str());
  } else {
    done = crashdump::UpdateCrashReporterArgs(reporter.c_str(), config.DUMP_URL.c_str(),
                                              params.c_str());
  }
  if (!done) {
    PLATFORM_LOG_INFO("CMainWnd::SetupCrashReport",
                      "the crash handler was not %s (a path or the address too long?)",
                      install != 0 ? "installed" : "updated");
  }
}

bool WriteDumpIniIn(const std::wstring& folder, const UserInfo& user) {
  IniFile ini;
  // A failed load is ignored, so the save below creates the file; after a good load, keys of other
  // sections are written back unchanged.
  ini.Load(DumpIniPath(folder));  // a missing file starts empty
  ini.SetValue(kDumpSection, "Resolution", IniValue(user.GetOutResolution()));
  ini.SetValue(kDumpSection, "UserID", IniValue(user.strUserID));
  ini.SetValue(kDumpSection, "ADUin", IniValue(user.Uin));
  ini.SetValue(kDumpSection, "DumpStatus", "NoPub");
  return ini.Save(DumpIniPath(folder)) == 1;
}

bool SetDumpStatusIn(const std::wstring& folder, const std::wstring& status) {
  IniFile ini;
  ini.Load(DumpIniPath(folder));
  ini.SetValue(kDumpSection, "DumpStatus", IniValue(status));
  return ini.Save(DumpIniPath(folder)) == 1;
}

void WriteDumpIni() { WriteDumpIniIn(GetExeDir(), *UserInfo::GetInstance()); }

void SetDumpStatus(const wchar_t* status) {
  // A null status is written as an empty DumpStatus, which a later IniFile::Load skips as if the
  // key were absent.
  SetDumpStatusIn(GetExeDir(), status != nullptr ? status : L"");
}
