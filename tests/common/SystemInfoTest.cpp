#include "common/SystemInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/TestSupport.h"
#include "tests/support/XvfbServer.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

TEST(SystemInfo, ScreenResolutionOfThePrimaryScreen) {
  testsupport::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.Start(1280, 720));
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  EXPECT_EQ(GetScreenResolution(), "1280x720");

  unsetenv("DISPLAY");
  EXPECT_EQ(GetScreenResolution(), "");
  // A display nobody serves. Not the one just stopped: a parallel test's Xvfb may take its number.
  setenv("DISPLAY", ":65533", 1);
  EXPECT_EQ(GetScreenResolution(), "");
}

TEST(SystemInfo, OsNameFromOsRelease) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"double quotes",
       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
      {"unquoted, CR LF", "PRETTY_NAME=Alpine\r\n", "Alpine"},
      {"escapes", "PRETTY_NAME=\"A \\\"B\\\" \\\\ C\"\n", "A \"B\" \\ C"},
      {"no PRETTY_NAME: the next file", "NAME=x\n", "From the fallback"},
  };
  ASSERT_TRUE(WriteFile(dir / "fallback", "PRETTY_NAME=\"From the fallback\"\n"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(dir / "os-release", c.text));
    EXPECT_EQ(GetOsNameFrom(dir / "os-release", dir / "fallback"), c.want);
  }
  std::string kernel = GetOsNameFrom(dir / "missing", dir / "missing too");
  EXPECT_EQ(kernel.rfind("Linux ", 0), 0u) << kernel;
  EXPECT_GT(kernel.size(), 6u);
  EXPECT_FALSE(GetOsName().empty());
}

}  // namespace
