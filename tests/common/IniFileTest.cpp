#include "common/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Want {
  const char* section;
  const char* key;
  const char* value;
};

TEST(IniFile, LoadRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Want> want;
  };
  const Case kCases[] = {
      {"spaces removed, second = stays in the value",
       "[PARAMS]\nURL = a?x=1\n",
       {{"PARAMS", "URL", "a?x=1"}}},
      {"blanks around the section", " [PARAMS] \nK=v\n", {{"PARAMS", "K", "v"}}},
      {"spaces inside a value", "[S]\nK=a b c\n", {{"S", "K", "abc"}}},
      {"tabs stay", "[S]\nK=a\tb\n", {{"S", "K", "a\tb"}}},
      {"first occurrence wins", "[S]\nK=1\nK=2\n", {{"S", "K", "1"}}},
      {"first wins across blocks",
       "[S]\nK=1\n[T]\nX=y\n[S]\nK=2\n",
       {{"S", "K", "1"}, {"T", "X", "y"}}},
      {"empty value dropped", "[S]\nK=\n", {{"S", "K", ""}}},
      {"key before any section dropped",
       "K=1\n[S]\nL=2\n",
       {{"", "K", ""}, {"S", "K", ""}, {"S", "L", "2"}}},
      {"line without = dropped",
       "[S]\njust text\nK=v\n",
       {{"S", "just text", ""}, {"S", "K", "v"}}},
      {"no comment syntax", "[S]\n;K=v\n", {{"S", ";K", "v"}}},
      {"CR LF lines",
       "[PARAMS]\r\nURL=http://h/\r\nENVIRON=debug\r\n",
       {{"PARAMS", "URL", "http://h/"}, {"PARAMS", "ENVIRON", "debug"}}},
      {"brackets inside a value keep the section",
       "[PARAMS]\nURL=http://[::1]:8080/x\nENVIRON=debug\n",
       {{"PARAMS", "URL", "http://[::1]:8080/x"}, {"PARAMS", "ENVIRON", "debug"}}},
      {"the section line is still read for a key", "[S] K=v\n", {{"S", "[S]K", "v"}}},
      {"an unclosed bracket is no section", "[S]\n[T\nK=v\n", {{"S", "K", "v"}, {"T", "K", ""}}},
      {"code page 936 bytes as they stand",
       "[S]\nName=\xD6\xB1\xB2\xA5\n",
       {{"S", "Name", "\xD6\xB1\xB2\xA5"}}},
      {"last line without a line end", "[S]\nK=v", {{"S", "K", "v"}}},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(dir / "t.ini", c.text));
    IniFile ini;
    ASSERT_TRUE(ini.Load(dir / "t.ini"));
    for (const Want& w : c.want) {
      EXPECT_EQ(ini.GetValue(w.section, w.key), w.value) << w.section << "/" << w.key;
    }
  }
}

TEST(IniFile, LoadFailsOnMissingFileOrFolderAndKeepsTheObject) {
  TempDir dir;
  IniFile ini;
  ini.SetValue("S", "K", "v");
  EXPECT_FALSE(ini.Load(dir / "missing.ini"));
  EXPECT_FALSE(ini.Load(dir.path()));
  EXPECT_EQ(ini.GetValue("S", "K"), "v");
}

TEST(IniFile, SaveWritesSortedLinesAndRoundTrips) {
  TempDir dir;
  IniFile dump;
  dump.SetValue("DUMP", "DumpStatus", "OnPub");
  ASSERT_EQ(dump.Save(dir / "DUMP.ini"), 1);
  EXPECT_EQ(ReadFile(dir / "DUMP.ini"), "[DUMP]\nDumpStatus=OnPub\n");

  // Byte order puts upper case first; duplicates, blanks and stray lines do not survive.
  ASSERT_TRUE(WriteFile(dir / "in.ini", "[b]\nz=1\nAccount=2\n\nADUin=3\nz=4\n[A]\nk = v\n"));
  IniFile ini;
  ASSERT_TRUE(ini.Load(dir / "in.ini"));
  ini.SetValue("b", "z", "9");
  ASSERT_EQ(ini.Save(dir / "out.ini"), 1);
  EXPECT_EQ(ReadFile(dir / "out.ini"), "[A]\nk=v\n[b]\nADUin=3\nAccount=2\nz=9\n");
}

TEST(IniFile, SaveFailsWithoutAFolderAndKeepsAFilesMode) {
  TempDir dir;
  IniFile ini;
  ini.SetValue("DUMP", "DumpStatus", "OnPub");
  EXPECT_EQ(ini.Save(dir / "missing/DUMP.ini"), -1);
  EXPECT_EQ(ini.Save(dir.path()), -1);

  // A file that exists keeps its content and mode when it is replaced.
  ASSERT_TRUE(WriteFile(dir / "DUMP.ini", "[DUMP]\nUserID=7\n"));
  ASSERT_EQ(chmod((dir / "DUMP.ini").c_str(), 0640), 0);
  ASSERT_EQ(ini.Save(dir / "DUMP.ini"), 1);
  struct stat st {};
  ASSERT_EQ(stat((dir / "DUMP.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(IniFile, RemoveSpaceRemovesOnlySpaces) {
  std::string text = " a b\tc \r";
  RemoveSpace(text);
  EXPECT_EQ(text, "ab\tc\r");
}

}  // namespace
