/*
 * Checks AppConfig: its built-in defaults, how LoadAppIni applies the PARAMS section of an ini
 * file, which files it refuses with a message, what ToMap exposes and that GetInstance hands out
 * one record. Most load cases compare a full text dump of the loaded record with a default record
 * that has only the expected fields changed, so a field altered by mistake shows in the diff. Each
 * load case writes its text to the same HtmlURL.ini in one temporary folder and loads it into a
 * fresh AppConfig.
 */
#include "common/AppConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <thread>

#include "common/TextConvert.h"
#include "tests/common/Unprivileged.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Every field as one text, so a case shows any field it changed by mistake.
std::string Dump(const AppConfig& c) {
  std::ostringstream out;
  out << "URL=" << c.URL << " COUNTLY_URL=" << c.COUNTLY_URL << " COUNTLY_PORT=" << c.COUNTLY_PORT
      << " COUNTLY_KEY=" << c.COUNTLY_KEY << " ENVIRON=" << c.ENVIRON
      << " FFMPEG_LOG=" << c.FFMPEG_LOG << " SHOW_ABOUT=" << c.SHOW_ABOUT
      << " AUTO_UPDATE=" << c.AUTO_UPDATE << " DUMP_URL=" << c.DUMP_URL
      << " UPDATE_URL=" << c.UPDATE_URL << " UPDATE_TAG=" << c.UPDATE_TAG
      << " DUMP_COLLECT_URL=" << c.DUMP_COLLECT_URL << " DUMP_UPLOAD_URL=" << c.DUMP_UPLOAD_URL;
  return out.str();
}

// The three switches as a file without their keys leaves them: off.
void SwitchesOff(AppConfig& c) { c.FFMPEG_LOG = c.SHOW_ABOUT = c.AUTO_UPDATE = 0; }

// The regexes fix the scheme and path of each default URL but not its host, and the key must be 40
// hex digits.
TEST(AppConfig, DefaultsAreTheDeploymentsAndNeverAClearLogin) {
  AppConfig c;
  EXPECT_TRUE(testsupport::Regex(R"(https://[^/]+/v1/live/publish\?v=2)").Matches(c.URL)) << c.URL;
  EXPECT_TRUE(testsupport::Regex(R"(http://[^/]+)").Matches(c.COUNTLY_URL)) << c.COUNTLY_URL;
  EXPECT_TRUE(testsupport::Regex(R"(https://[^/]+/api/LiveApi/dump)").Matches(c.DUMP_URL));
  EXPECT_TRUE(testsupport::Regex(R"(https://[^/]+/api/ApiHub/checkToolVer)").Matches(c.UPDATE_URL));
  EXPECT_TRUE(testsupport::Regex(R"(https://[^/]+/v1/collect/vorn_dump_collect)")
                  .Matches(c.DUMP_COLLECT_URL));
  EXPECT_TRUE(
      testsupport::Regex(R"(https://[^/]+/plimo/media/upfile.php)").Matches(c.DUMP_UPLOAD_URL));
  EXPECT_TRUE(testsupport::Regex("[0-9a-fA-F]{40}").Matches(c.COUNTLY_KEY)) << c.COUNTLY_KEY;
  EXPECT_EQ(c.COUNTLY_PORT, 80);
  EXPECT_EQ(c.ENVIRON, "prod");
  EXPECT_EQ(c.FFMPEG_LOG, 0);
  EXPECT_EQ(c.SHOW_ABOUT, 1);
  EXPECT_EQ(c.AUTO_UPDATE, 1);
  EXPECT_EQ(c.UPDATE_TAG, "base");
}

TEST(AppConfig, LoadAppIniAppliesTheFile) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(AppConfig&)> change;
  };
  // Each case pairs a file text with the edits that turn a default AppConfig into the expected
  // one. A switch key absent from the file sets that switch to 0, although SHOW_ABOUT and
  // AUTO_UPDATE default to 1, so cases that want those kept list them as 1. Switch values: 2
  // counts as on (1), a negative number leaves the current value, and text gives 0. ENVIRON is
  // lower-cased and stripped of blanks, so "De bug\t" becomes debug, while test and an empty value
  // leave prod.
  const Case kCases[] = {
      {"all keys",
       "[PARAMS]\nURL=http://127.0.0.1:9000/v1/live/publish?v=2\nCOUNTLY_URL=http://127.0.0.1\n"
       "COUNTLY_PORT=8080\nCOUNTLY_KEY=abc\nENVIRON=debug\nFFMPEG_LOG=1\nSHOW_ABOUT=0\n"
       "AUTO_UPDATE=1\nDUMP_URL=http://d/x\nUPDATE_URL=http://u/y\nUPDATE_TAG=beta\n"
       "DUMP_COLLECT_URL=http://c/v\nDUMP_UPLOAD_URL=http://f/u\n",
       [](AppConfig& c) {
         c.URL = "http://127.0.0.1:9000/v1/live/publish?v=2";
         c.COUNTLY_URL = "http://127.0.0.1";
         c.COUNTLY_PORT = 8080;
         c.COUNTLY_KEY = "abc";
         c.ENVIRON = "debug";
         c.FFMPEG_LOG = 1, c.SHOW_ABOUT = 0, c.AUTO_UPDATE = 1;
         c.DUMP_URL = "http://d/x", c.UPDATE_URL = "http://u/y", c.UPDATE_TAG = "beta";
         c.DUMP_COLLECT_URL = "http://c/v", c.DUMP_UPLOAD_URL = "http://f/u";
       }},
      {"only URL: a missing switch is off", "[PARAMS]\nURL=http://h/a\n",
       [](AppConfig& c) {
         c.URL = "http://h/a";
         SwitchesOff(c);
       }},
      {"no PARAMS section", "[OTHER]\nURL=http://h/a\nSHOW_ABOUT=1\n", SwitchesOff},
      {"empty file", "", SwitchesOff},
      {"tab inside URL removed", "[PARAMS]\nURL=http://h/\tpath\n",
       [](AppConfig& c) {
         // The tab is removed, not replaced, so both halves of the path join.
         c.URL = "http://h/path";
         SwitchesOff(c);
       }},
      {"CR LF file", "[PARAMS]\r\nUPDATE_TAG=beta\r\nSHOW_ABOUT=1\r\n",
       [](AppConfig& c) {
         SwitchesOff(c);
         // The CR before each LF is dropped, so no value ends in CR.
         c.SHOW_ABOUT = 1, c.UPDATE_TAG = "beta";
       }},
      {"a bracket inside a value", "[PARAMS]\nURL=http://[::1]:8080/\nSHOW_ABOUT=1\n",
       [](AppConfig& c) {
         SwitchesOff(c);
         // A bracket inside a value does not open a section, so SHOW_ABOUT after it is still read
         // from PARAMS.
         c.URL = "http://[::1]:8080/", c.SHOW_ABOUT = 1;
       }},
      {"switches: 2 is on, negative leaves, text is off",
       "[PARAMS]\nFFMPEG_LOG=2\nSHOW_ABOUT=-1\nAUTO_UPDATE=abc\n",
       [](AppConfig& c) { c.FFMPEG_LOG = 1, c.SHOW_ABOUT = 1, c.AUTO_UPDATE = 0; }},
      {"FFMPEG_LOG -1 leaves it off", "[PARAMS]\nFFMPEG_LOG=-1\nSHOW_ABOUT=1\nAUTO_UPDATE=1\n",
       [](AppConfig&) {}},
      {"ENVIRON DEBUG", "[PARAMS]\nENVIRON=DEBUG\nSHOW_ABOUT=1\nAUTO_UPDATE=1\n",
       [](AppConfig& c) { c.ENVIRON = "debug"; }},
      {"ENVIRON with blanks", "[PARAMS]\nENVIRON=De bug\t\nSHOW_ABOUT=1\nAUTO_UPDATE=1\n",
       [](AppConfig& c) { c.ENVIRON = "debug"; }},
      {"ENVIRON test", "[PARAMS]\nENVIRON=test\nSHOW_ABOUT=1\nAUTO_UPDATE=1\n", [](AppConfig&) {}},
      {"ENVIRON empty", "[PARAMS]\nENVIRON=\nSHOW_ABOUT=1\nAUTO_UPDATE=1\n", [](AppConfig&) {}},
      {"port 65535", "[PARAMS]\nCOUNTLY_PORT=65535\nSHOW_ABOUT=1\nAUTO_UPDATE=1\n",
       [](AppConfig& c) { c.COUNTLY_PORT = 65535; }},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(dir / "HtmlURL.ini", c.text));
    AppConfig loaded;
    // An empty return means the file was taken; every case here is taken, even an empty file or
    // one without PARAMS.
    EXPECT_EQ(loaded.LoadAppIni(Utf8ToWide(dir / "HtmlURL.ini")), L"");
    AppConfig want;
    c.change(want);
    EXPECT_EQ(Dump(loaded), Dump(want));
  }
}

// Zero, negatives, text, values past 65535 and an empty value all keep 80, while 65535 in the
// table above is taken, so the accepted range ends at 65535.
TEST(AppConfig, PortsOutsideTheRangeAreNotTaken) {
  TempDir dir;
  for (const char* port : {"0", "-5", "abc", "65536", "99999", ""}) {
    SCOPED_TRACE(port);
    // No newline follows the value, so the last line is read without a terminator.
    ASSERT_TRUE(WriteFile(dir / "HtmlURL.ini", std::string("[PARAMS]\nCOUNTLY_PORT=") + port));
    AppConfig c;
    c.LoadAppIni(Utf8ToWide(dir / "HtmlURL.ini"));
    EXPECT_EQ(c.COUNTLY_PORT, 80);
  }
}

TEST(AppConfig, LoadAppIniRefusesWhatItCannotReadWithItsMessage) {
  TempDir dir;
  // A folder named like the ini file, under a non-ASCII parent, shows that a directory is reported
  // as a directory and not as missing.
  const std::wstring folder = Utf8ToWide(dir / "目录") + L"/HtmlURL.ini";
  ASSERT_EQ(mkdir((dir / "目录").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(WideToUtf8(folder).c_str(), 0755), 0);
  const std::wstring missing = Utf8ToWide(dir / "none/HtmlURL.ini");

  AppConfig c;
  const std::string before = Dump(c);
  // Messages are compared in full, including the path echoed at the end.
  EXPECT_EQ(c.LoadAppIni(missing), L"ini not IsFileExist，file：" + missing);
  EXPECT_EQ(c.LoadAppIni(folder), L"ini IsDirExist，file：" + folder);
  EXPECT_EQ(Dump(c), before) << "every default stays, SHOW_ABOUT and AUTO_UPDATE included";

  // A file this user may not read; root reads anything, so the check runs as another user.
  const std::string locked = dir / "locked.ini";
  ASSERT_TRUE(WriteFile(locked, "[PARAMS]\nSHOW_ABOUT=0\n"));
  // Mode 0 takes read access from everyone but root; the folder is opened to 0755 so the other
  // user can reach the file at all.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  int result = commontest::RunUnprivileged(dir.path(), [] {
    AppConfig child;
    bool refused = child.LoadAppIni(L"locked.ini") ==
                   std::wstring(L"ini not IsFileReadAble，file：locked.ini");
    // The child reports through its exit code: 0 only when the load was refused with the exact
    // message and SHOW_ABOUT kept its default 1.
    return refused && child.SHOW_ABOUT == 1 ? 0 : 1;
  });
  EXPECT_EQ(result, 0);

  // Read-only is still readable.
  ASSERT_TRUE(WriteFile(dir / "ro.ini", "[PARAMS]\nUPDATE_TAG=ro\n"));
  ASSERT_EQ(chmod((dir / "ro.ini").c_str(), 0444), 0);
  // Reuses c from above, so the earlier refusals are also shown to leave it able to load.
  EXPECT_EQ(c.LoadAppIni(Utf8ToWide(dir / "ro.ini")), L"");
  EXPECT_EQ(c.UPDATE_TAG, "ro");
}

// Map equality fixes the exact key set, which shows COUNTLY_KEY is absent; the port appears as
// decimal text.
TEST(AppConfig, ToMapHoldsFourEntriesAndNeverTheKey) {
  AppConfig c;
  c.COUNTLY_PORT = 8080;
  std::map<std::string, std::string> want = {{"URL", c.URL},
                                             {"COUNTLY_URL", c.COUNTLY_URL},
                                             {"ENVIRON", "prod"},
                                             {"COUNTLY_PORT", "8080"}};
  EXPECT_EQ(c.ToMap(), want);
}

// Eight threads ask for the instance at once; all must get the same non-null pointer, and so must
// a later call from this thread.
TEST(AppConfig, GetInstanceGivesOneRecordToEveryThread) {
  constexpr int kThreads = 8;
  std::vector<AppConfig*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] { seen[t] = AppConfig::GetInstance(); });
  }
  for (auto& th : threads) th.join();
  for (AppConfig* p : seen) EXPECT_EQ(p, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(AppConfig::GetInstance(), seen[0]);
}

}  // namespace
