/*
 * Tests the engine's log writer, whose static Write appends one formatted line per call to a log
 * file named by CurrentPath. Most tests touch LogDir() first, then read that file back and match
 * lines with regular expressions. One test reruns a disabled test in a child process whose log
 * folder cannot be created, and checks its output. Other tests cover how the logging macros name a
 * source file and the growing FormatString helpers.
 */
#include "engine/LogWriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/log/PlatformLog.h"
#include "tests/support/TestSupport.h"

namespace {

const testsupport::TempDir& LogDir() { return testsupport::EngineLogDir(); }

TEST(LogWriter, WritesTheLineFormatWithTheMessageAsData) {
  // Touched before the first write, so the path check below has a folder to compare against.
  LogDir();
  // The message holds % sequences, and the expected line shows them verbatim, so Write must treat
  // the message as data, not as a format.
  LogWriter::Write(LogWriter::kDebug, "RtmpManager", 42, "RtmpManager::setCaptrueArea",
                   "100% of %s and %n");
  std::string path = LogWriter::CurrentPath();
  ASSERT_FALSE(path.empty());
  // rfind with start 0 is a starts-with test: the file lies under the test log folder.
  EXPECT_EQ(path.rfind(LogDir().path() + "/", 0), 0u);
  // <library file name>[YYYY-MM-DD-hh-mm-ss] .log
  testsupport::Regex name(R"(.*/[^/]+\[\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}\] \.log)");
  EXPECT_TRUE(name.Matches(path)) << path;
  std::string text = testsupport::ReadFile(path);
  testsupport::Regex line(
      R"(\[\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}\] _DEBUG_ RtmpManager 42 RtmpManager::setCaptrueArea: 100% of %s and %n\n)");
  EXPECT_TRUE(line.Finds(text)) << text;
}

// Run in a child process by the test below, with the log folder pointing nowhere.
TEST(LogWriter, DISABLED_WritesIntoAFolderThatCannotBeMade) {
  LogWriter::Write(LogWriter::kInfo, "T", 1, "T::Run", "first");
  LogWriter::Write(LogWriter::kInfo, "T", 2, "T::Run", "second");
  // No file could be opened, so even after two writes there is no current path.
  EXPECT_EQ(LogWriter::CurrentPath(), "");
}

TEST(LogWriter, AnUnwritableFolderIsReportedAtEveryWriteAndNothingElseFails) {
  char self[PATH_MAX] = {};
  // readlink does not add a terminator; the buffer was zeroed and one byte kept spare, so self
  // stays terminated.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  int code = -1;
  // Reruns this binary on the disabled test, with the log folder set to a path under /proc where
  // no folder can be made, capped at 60 seconds.
  std::string out = testsupport::RunCommand(
      {self, "--gtest_also_run_disabled_tests",
       "--gtest_filter=LogWriter.DISABLED_WritesIntoAFolderThatCannotBeMade"},
      &code, std::chrono::seconds(60), {{"STREAMCORE_LOG_DIR", "/proc/castora-none/RtmpLog"}});
  EXPECT_EQ(code, 0) << out;
  const std::string notice = "can't open log file /proc/castora-none/RtmpLog/";
  size_t first = out.find(notice);
  ASSERT_NE(first, std::string::npos) << out;
  // A second match after the first shows the notice came once per write, not just once.
  EXPECT_NE(out.find(notice, first + 1), std::string::npos) << out;
}

TEST(LogWriter, MacroNamesTheSourceBelowEngine) {
  // The name keeps the path after "engine/" and drops the extension.
  EXPECT_EQ(LogSourceName("/src/x/engine/RtmpStreamer/EncodeH264.cpp"), "RtmpStreamer/EncodeH264");
  EXPECT_EQ(LogSourceName("/src/x/engine/RtmpManager.cpp"), "RtmpManager");
}

TEST(LogWriter, ConcurrentLinesNeverInterleave) {
  LogDir();
  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string payload(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        LogWriter::Write(LogWriter::kInfo, "T", i, "T::Run", payload);
    });
  }
  for (auto& th : threads) th.join();
  std::string text = testsupport::ReadFile(LogWriter::CurrentPath());
  // The message must be one letter from a to h repeated exactly 100 times (the back-reference) up
  // to the line's end; mixed letters or a split line fail.
  testsupport::Regex whole(R"(\] _INFO_ T \d+ T::Run: ([a-h])\1{99}$)");
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string l = text.substr(start, end - start);
    // Only this test's lines are counted; other lines in the shared file are skipped.
    if (l.find(" T::Run: ") != std::string::npos) {
      ++count;
      EXPECT_TRUE(whole.Finds(l)) << l;
    }
    start = end + 1;
  }
  // 8 threads times 1000 lines: none lost.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogWriter, TheEnginesPlatformLayersWriteIntoIt) {
  LogDir();
  // The platform macro writes to the same file, naming this source file and the macro's line.
  PLATFORM_LOG_INFO("MediaGraph::Probe", "device %s gone", "/dev/video7");
  std::string text = testsupport::ReadFile(LogWriter::CurrentPath());
  testsupport::Regex line(
      R"(\] _INFO_ \S*LogWriterTest \d+ MediaGraph::Probe: device /dev/video7 gone\n)");
  EXPECT_TRUE(line.Finds(text)) << text;
}

TEST(FormatString, GrowsUntilTheTextFits) {
  std::string big(2000, 'x');
  // 2000 characters come back whole, as does the 3000-character wide string below.
  EXPECT_EQ(FormatString("%s", big.c_str()), big);
  EXPECT_EQ(FormatString("uCapWidth:%u,uCapHeight:%u", 640u, 480u), "uCapWidth:640,uCapHeight:480");
  std::wstring wide(3000, L'y');
  EXPECT_EQ(FormatWString(L"%ls", wide.c_str()), wide);
  // A null format gives an empty string.
  EXPECT_EQ(FormatWString(nullptr), L"");
  EXPECT_EQ(FormatWString(L"Cam %d %s", 3, "n"), L"Cam 3 n");
}

}  // namespace
