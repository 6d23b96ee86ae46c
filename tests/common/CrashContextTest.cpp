/*
 * Checks the crash context helpers: DumpFilePathFor, the JSON text BuildCrashReportParams makes
 * from configuration, account and program path, and the DUMP.ini writers WriteDumpIniIn and
 * SetDumpStatusIn. Account builds one account whose name holds quotes, backslashes and a space so
 * escaping is exercised, and Members parses the JSON back into a map of strings for exact
 * comparison.
 */
#include "common/CrashContext.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include "common/AppConfig.h"
#include "common/FileUtil.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "platform/crashdump/CrashReporter.h"
#include "platform/screen/SyntheticScreenSize.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

UserInfo Account() {
  // Clears any synthetic screen setting before the account is built.
  platform::SetSyntheticScreens(std::nullopt);
  UserInfo user;
  user.user = L"主播 \"quoted\" C:\\name\\";
  user.Uin = L"402";
  user.strUserID = L"77";
  user.SetOutResolution(L"1280x720");
  return user;
}

std::map<std::string, std::string> Members(const std::string& json) {
  std::map<std::string, std::string> members;
  web::json::value object = web::json::value::parse(json);
  for (const auto& [name, member] : object.as_object()) {
    members[name] = member.as_string();
  }
  return members;
}

TEST(CrashContext, DumpPathIsTheProgramsFolderAndName) {
  struct Case {
    const wchar_t* exe;
    const wchar_t* dump;
  };
  // The last extension is replaced by .dmp; a dot in a folder name, or a name that starts with a
  // dot, does not count as an extension.
  const Case kCases[] = {
      {L"/opt/castora-2.0/Castora", L"/opt/castora-2.0/Castora.dmp"},
      {L"/x/Castora.bin", L"/x/Castora.dmp"},
      {L"/x/.hidden", L"/x/.hidden.dmp"},
  };
  AppConfig config;
  UserInfo user = Account();
  for (const Case& c : kCases) {
    SCOPED_TRACE(WideToUtf8(c.exe));
    EXPECT_EQ(DumpFilePathFor(c.exe), c.dump);
    EXPECT_EQ(Members(BuildCrashReportParams(config, user, c.exe))["DumpFilePath"],
              WideToUtf8(c.dump));
  }
}

TEST(CrashContext, ParamsHoldTheSevenTextsOfConfigurationAndAccount) {
  AppConfig config;
  config.DUMP_URL = "https://dump.example.invalid/api/LiveApi/dump";
  UserInfo user = Account();
  std::string json = BuildCrashReportParams(config, user, L"/opt/castora-2.0/Castora");
  EXPECT_EQ(json.find("\": "), std::string::npos) << "compact: " << json;
  EXPECT_EQ(json.find("\", \""), std::string::npos) << "compact: " << json;
  // Exactly seven members: VornId is the account's Uin, ExeName the program file's stem, and
  // Account comes back unchanged after escaping.
  std::map<std::string, std::string> want = {
      {"UploadUrl", config.DUMP_URL},
      {"DumpFilePath", "/opt/castora-2.0/Castora.dmp"},
      {"Account", "主播 \"quoted\" C:\\name\\"},
      {"VornId", "402"},
      {"ExeName", "Castora"},
      {"ToolVersion", GetExeVersion()},
      {"OutResolution", "1280x720"},
  };
  EXPECT_EQ(Members(json), want);
}

TEST(CrashContext, OverlongValuesAreShortenedAndTheObjectStaysWhole) {
  AppConfig config;
  UserInfo user = Account();
  std::wstring account;
  // Each 中 is three UTF-8 bytes, so the name alone is about three times the limit.
  for (size_t i = 0; i < crashdump::kMaxParamsBytes; ++i) account += L"中";
  user.user = account;
  std::string json = BuildCrashReportParams(config, user, L"/opt/Castora");
  ASSERT_LE(json.size(), crashdump::kMaxParamsBytes);
  auto members = Members(json);
  std::string full = WideToUtf8(account);
  // The account keeps more than half the budget, ends on a whole character and is a prefix of the
  // full name, while the short members stay exact.
  EXPECT_GT(members["Account"].size(), crashdump::kMaxParamsBytes / 2);
  EXPECT_EQ(members["Account"].size() % 3, 0u) << "cut between characters";
  EXPECT_EQ(full.compare(0, members["Account"].size(), members["Account"]), 0);
  EXPECT_EQ(members["VornId"], "402");
  EXPECT_EQ(members["DumpFilePath"], "/opt/Castora.dmp");
}

TEST(CrashContext, DumpIniHoldsTheFourKeysAndKeepsTheRest) {
  TempDir dir;
  std::wstring folder = Utf8ToWide(dir.path());
  std::string path = dir / "DUMP.ini";
  ASSERT_TRUE(WriteFile(path, "[DUMP]\nDumpStatus=OnPub\nExtra=kept\n[Other]\nK=v\n"));
  UserInfo user = Account();
  user.Uin = L"40\r\n2";  // a line break from the server stays out of the file
  user.strUserID = L"用户";
  // The four written keys take their place among the existing ones in name order, DumpStatus is
  // reset to NoPub, and Extra and the [Other] section are kept.
  ASSERT_TRUE(WriteDumpIniIn(folder, user));
  EXPECT_EQ(ReadFile(path),
            "[DUMP]\nADUin=402\nDumpStatus=NoPub\nExtra=kept\nResolution=1280x720\n"
            "UserID=\xD3\xC3\xBB\xA7\n[Other]\nK=v\n");

  // Only DumpStatus changes; every other line stays as written above.
  ASSERT_TRUE(SetDumpStatusIn(folder, L"OnPub"));
  EXPECT_EQ(ReadFile(path),
            "[DUMP]\nADUin=402\nDumpStatus=OnPub\nExtra=kept\nResolution=1280x720\n"
            "UserID=\xD3\xC3\xBB\xA7\n[Other]\nK=v\n");

  TempDir fresh;
  // With no DUMP.ini yet, the file is created holding just the section and the status.
  ASSERT_TRUE(SetDumpStatusIn(Utf8ToWide(fresh.path()), L"OnPub"));
  EXPECT_EQ(ReadFile(fresh / "DUMP.ini"), "[DUMP]\nDumpStatus=OnPub\n");
  // A folder that does not exist is not created, and the call returns false.
  EXPECT_FALSE(SetDumpStatusIn(Utf8ToWide(fresh / "missing"), L"OnPub"));
}

}  // namespace
