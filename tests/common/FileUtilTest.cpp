/*
 * Checks the FileUtil helpers: path tests, reading and writing text files in code page 936, the
 * running program's path, name and version, and splitting a path into folder and stem. Writes are
 * checked for the mode of new and existing files and for failures that must leave the old file
 * unchanged and no temporary file behind, including one where the kernel ends the writing process
 * midway. Checks that depend on permissions run through RunUnprivileged, and two of the write
 * failures come from a file-size limit.
 */
#include "common/FileUtil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "CastoraVersion.h"
#include "common/TextConvert.h"
#include "tests/common/Unprivileged.h"
#include "tests/support/TestSupport.h"

namespace {

using commontest::RunUnprivileged;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::wstring W(const std::string& utf8) { return Utf8ToWide(utf8); }

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(FileUtil, PathChecks) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "file.txt", "x"));
  ASSERT_TRUE(
      WriteFile(dir / "读写.txt", "x"));  // a non-ASCII name reaches the file system as UTF-8
  struct Case {
    const char* name;
    std::string path;
    bool dir, exists, readable, writable;
  };
  // A folder is not a file: IsFileExist, IsFileReadAble and IsFileWriteAble are all false for it.
  const Case kCases[] = {
      {"folder", dir.path(), true, false, false, false},
      {"file", dir / "file.txt", false, true, true, true},
      {"chinese name", dir / "读写.txt", false, true, true, true},
      {"missing", dir / "missing.txt", false, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDirExist(W(c.path)), c.dir);
    EXPECT_EQ(IsFileExist(W(c.path)), c.exists);
    EXPECT_EQ(IsFileReadAble(W(c.path)), c.readable);
    EXPECT_EQ(IsFileWriteAble(W(c.path)), c.writable);
  }
}

TEST(FileUtil, ReadOnlyFileIsReadableButNotWritable) {
  TempDir dir;
  std::string path = dir / "ro.txt";
  ASSERT_TRUE(WriteFile(path, "x"));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // let the other user reach the file
  // Bit 1 reports readable and bit 2 writable, so the expected 1 means read yes, write no.
  int result = RunUnprivileged(dir.path(), [] {
    return (IsFileReadAble(L"ro.txt") ? 1 : 0) | (IsFileWriteAble(L"ro.txt") ? 2 : 0);
  });
  EXPECT_EQ(result, 1);
}

TEST(FileUtil, ReadTextFileDecodesAndJoinsLines) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring want;
  };
  // Line feeds are dropped and the lines joined with nothing between; a CR goes only when it comes
  // before LF. One byte that is not valid code page 936 makes the whole result empty, as do a
  // missing file and a folder.
  const Case kCases[] = {
      {"three lines joined", "a\nb\nc\n", L"abc"},
      {"CR LF leaves no CR", "[PARAMS]\r\nURL=x\r\n", L"[PARAMS]URL=x"},
      {"code page 936", "\xD6\xB1\xB2\xA5\r\n\xCA\xFD\xBE\xDD", L"直播数据"},
      {"a lone CR stays", "a\rb", L"a\rb"},
      {"not code page 936", "ok\xFF", L""},
      {"empty", "", L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(dir / "t.txt", c.bytes));
    EXPECT_EQ(ReadTextFile(W(dir / "t.txt")), c.want);
  }
  EXPECT_EQ(ReadTextFile(W(dir / "missing.txt")), L"");
  EXPECT_EQ(ReadTextFile(W(dir.path())), L"");
}

TEST(FileUtil, WriteTextFileWritesCodePage936AndReadsBack) {
  TempDir dir;
  std::string path = dir / "user.json";
  EXPECT_EQ(WriteTextFile(W(path), L"{\"_audioDevice\":\"麦克风\"}"), L"");
  // The stored bytes are the code page 936 form, not UTF-8.
  EXPECT_EQ(ReadFile(path), "{\"_audioDevice\":\"\xC2\xF3\xBF\xCB\xB7\xE7\"}");
  EXPECT_EQ(ReadTextFile(W(path)), L"{\"_audioDevice\":\"麦克风\"}");

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file holds account data";
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(WriteTextFile(W(path), L"second"), L"");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
  EXPECT_EQ(ReadFile(path), "second");
  // Only the target remains, so a successful write leaves no temporary file.
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"user.json"});
}

TEST(FileUtil, FailedWriteTextFileReportsAndKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir / "user.json";
  const std::string old = "{\"Flag\":100}";
  ASSERT_TRUE(WriteFile(path, old));
  ASSERT_TRUE(std::filesystem::create_directory(dir / "folder"));

  // The emoji has no code page 936 form, so nothing is written and the message says so.
  std::wstring error = WriteTextFile(W(path), L"{\"_strCam\":\"\U0001F600\"}");
  EXPECT_NE(error.find(L"not code page 936"), std::wstring::npos) << WideToUtf8(error);
  EXPECT_EQ(ReadFile(path), old);

  error = WriteTextFile(W(dir / "missing/user.json"), L"x");
  // The message names the path that could not be written.
  EXPECT_NE(error.find(W(dir / "missing/user.json")), std::wstring::npos) << WideToUtf8(error);
  EXPECT_NE(WriteTextFile(W(dir / "folder"), L"x"), L"");
  EXPECT_TRUE(IsDirExist(W(dir / "folder")));

  // A file-size limit makes the write fail half-way, as a full disk would.
  {
    // The block bounds the limit's lifetime, so only this write runs under it.
    testsupport::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    error = WriteTextFile(W(path), std::wstring(100000, L'x'));
  }
  // File too large is the system's text for a write refused by the size limit.
  EXPECT_NE(error.find(L"File too large"), std::wstring::npos) << WideToUtf8(error);
  EXPECT_EQ(ReadFile(path), old);
  // Two entries: user.json and folder.
  EXPECT_EQ(FolderEntries(dir.path()).size(), 2u) << "no temporary file is left behind";
}

TEST(FileUtil, InterruptedWriteTextFileLeavesTheOldFileWhole) {
  TempDir dir;
  std::string path = dir / "user.json";
  const std::string old = "{\"Flag\":100,\"user\":\"a\"}";
  ASSERT_TRUE(WriteFile(path, old));
  pid_t pid = fork();
  if (pid == 0) {
    // The kernel ends the process with SIGXFSZ in the middle of its write.
    struct rlimit small {};
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    WriteTextFile(W(path), std::wstring(100000, L'y'));
    // Reached only if the write was not stopped, which the signal check below then fails.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A SIGXFSZ death shows the child stopped during the write; the old bytes still being there show
  // the file was never partly overwritten.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(ReadFile(path), old);
}

TEST(FileUtil, RunningProgramPathNameAndVersion) {
  std::wstring exe = GetExePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), L'/');
  EXPECT_EQ(GetExeDir() + L"/" + GetExeName(), exe);
  // The test program's own file name, which has no extension.
  EXPECT_EQ(GetExeName(), L"common_file_util_test");

  struct Case {
    std::wstring path, dir, stem;
  };
  // Only the last extension is removed, a leading dot belongs to the stem, and a name without a
  // slash has an empty folder.
  const Case kCases[] = {
      {L"/opt/Apps/Castora", L"/opt/Apps", L"Castora"},
      {L"/opt/Apps/a.b.exe", L"/opt/Apps", L"a.b"},
      {L"/opt/.hidden", L"/opt", L".hidden"},
      {L"/opt/直播.bin", L"/opt", L"直播"},
      {L"name", L"", L"name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(WideToUtf8(c.path));
    EXPECT_EQ(PathDir(c.path), c.dir);
    EXPECT_EQ(PathStem(c.path), c.stem);
  }

  EXPECT_TRUE(testsupport::Regex(R"(\d+\.\d+\.\d+\.\d+)").Matches(GetExeVersion()))
      << GetExeVersion();
  // GetFileVersion reads the same kCastoraVersion from the program file; a file without a version,
  // or a missing one, gives an empty string.
  EXPECT_EQ(GetExeVersion(), kCastoraVersion);
  EXPECT_EQ(GetExeVersionW(), AnsiToWide(kCastoraVersion));
  EXPECT_EQ(GetFileVersion(exe), kCastoraVersion);
  EXPECT_EQ(GetFileVersion(L"/bin/sh"), "");
  EXPECT_EQ(GetFileVersion(L"/no/such/file"), "");
}

}  // namespace
