// The crash handler end to end: a victim program installs it and crashes; the test checks how the
// victim ended, the stand-in uploader's argument vector, and the minidump as lldb reads it. Each
// case runs copies of the two programs in a folder of its own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

constexpr const char* kUrl = "https://dump.castora.invalid/api/LiveApi/dump";
constexpr const char* kParams =
    R"({"Account":"a \"quoted\" name","DumpFilePath":"C:\\dir with space\\x.dmp","ExeName":"中文"})";
constexpr auto kCrashDeadline = std::chrono::seconds(30);

// One run of the victim in its own folder.
struct VictimRun {
  std::string folder;
  int status = -1;  // the victim's wait status
  pid_t pid = -1;
  std::vector<std::vector<std::string>> reporterRuns;  // each run's argument vector

  std::string Path(const std::string& name) const { return folder + "/" + name; }
  std::string Dump() const { return Path("crash_victim.dmp"); }
};

std::vector<std::string> SplitNulTerminated(const std::string& bytes) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(bytes.substr(start, end - start));
  }
  return parts;
}

VictimRun RunVictim(const TempDir& dir, std::vector<std::string> args) {
  namespace fs = std::filesystem;
  VictimRun run;
  run.folder = fs::canonical(dir.path()).string();
  for (const char* program : {CRASH_VICTIM, CRASH_STUB_REPORTER}) {
    fs::copy_file(program, run.folder + "/" + fs::path(program).filename().string());
  }
  testsupport::AdoptOrphans();
  args.insert(args.begin(), run.Path("crash_victim"));
  run.pid = testsupport::Spawn(args);
  if (run.pid < 0) return run;
  // The victim and every uploader it started, so that a late second run would be counted.
  auto statuses = testsupport::ReapChildren(kCrashDeadline);
  if (statuses.count(run.pid) != 0) run.status = statuses[run.pid];
  for (const auto& entry : fs::directory_iterator(run.folder)) {
    if (entry.path().extension() == ".args") {
      run.reporterRuns.push_back(SplitNulTerminated(testsupport::ReadFile(entry.path())));
    }
  }
  return run;
}

std::vector<std::string> ExpectedArgv(const VictimRun& run, const std::string& url,
                                      const std::string& params) {
  return {run.Path("crash_stub_reporter"), "-f", run.Dump(), "-u", url,    "-t",
          run.Path("crash_victim"),        "-v", "2.0.0.6",  "-a", params, "-p",
          std::to_string(run.pid)};
}

// Opens each dump in one lldb run (its start-up is most of the cost) and returns what lldb printed
// for each, after running the commands on it.
std::vector<std::string> Lldb(const std::vector<std::string>& dumps,
                              const std::vector<std::string>& commands) {
  const std::string kMarker = "(lldb) target create --core ";
  std::vector<std::string> argv = {"lldb", "--batch"};
  for (const std::string& dump : dumps) {
    argv.insert(argv.end(), {"-o", "target create --core " + dump});
    for (const std::string& command : commands) argv.insert(argv.end(), {"-o", command});
  }
  std::string out = testsupport::RunCommand(argv);
  std::vector<std::string> sections;
  for (size_t at = out.find(kMarker); at != std::string::npos;) {
    size_t next = out.find(kMarker, at + 1);
    sections.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return sections;
}

int SignalOf(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : -1; }

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CrashReporterTest, EachCrashWritesOneDumpThatLldbReadsAndStartsTheUploaderOnce) {
  ASSERT_TRUE(testsupport::HaveProgram("lldb")) << "scripts/setup installs lldb";
  struct Case {
    const char* kind;
    int signal;
    const char* function;  // on the crashing thread's stack in the dump
    const char* lldbSignal;
  };
  const Case kCases[] = {
      {"null-write", SIGSEGV, "CrashByNullWrite", "SIGSEGV"},
      {"abort", SIGABRT, "CrashByAbort", "SIGABRT"},
      {"divide", SIGFPE, "CrashByDivideByZero", "SIGFPE"},
      {"trap", SIGTRAP, "CrashByTrap", "SIGTRAP"},
      // On the alternate signal stack: the thread's own stack is used up.
      {"stack-overflow", SIGSEGV, "CrashByStackOverflow", "SIGSEGV"},
      // The second thread crashes while the first one's report is under way: it writes nothing.
      {"two-threads", SIGSEGV, "CrashByNullWrite", "SIGSEGV"},
  };
  std::vector<TempDir> dirs(std::size(kCases));
  std::vector<VictimRun> runs;
  std::vector<std::string> dumps;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.kind);
    runs.push_back(RunVictim(dirs[i], {c.kind}));
    const VictimRun& run = runs.back();
    dumps.push_back(run.Dump());
    EXPECT_EQ(SignalOf(run.status), c.signal);
    ASSERT_EQ(run.reporterRuns.size(), 1u);
    EXPECT_EQ(run.reporterRuns[0], ExpectedArgv(run, kUrl, kParams));
    struct stat st {};
    ASSERT_EQ(stat(run.Dump().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  std::vector<std::string> seen = Lldb(
      dumps, {"thread backtrace -c 8", "image list", "process status", "register read rip rsp"});
  ASSERT_EQ(seen.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    const std::string& out = seen[i];
    SCOPED_TRACE(c.kind);
    EXPECT_TRUE(Holds(out, "(x86_64) was loaded")) << out;
    EXPECT_TRUE(Holds(out, std::string("stop reason = signal ") + c.lldbSignal)) << out;
    EXPECT_TRUE(Holds(out, std::string("crash_victim`(anonymous namespace)::") + c.function))
        << out;
    // Modules by path, matched to the files by their build ids: only then can lldb name the
    // victim's source lines.
    EXPECT_TRUE(Holds(out, runs[i].Path("crash_victim"))) << out;
    EXPECT_TRUE(Holds(out, "/libc.so.6")) << out;
    EXPECT_TRUE(Holds(out, "at CrashVictim.cpp:")) << out;
    EXPECT_TRUE(Holds(out, "Process " + std::to_string(runs[i].pid) + " stopped")) << out;
  }
  EXPECT_TRUE(Holds(seen[0], "rip = 0x")) << seen[0];
  EXPECT_TRUE(Holds(seen[0], "CrashByNullWrite() + ")) << seen[0];
}

TEST(CrashReporterTest, ReporterStartAndChaining) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // %F stands for the run's folder
    bool reporter;
    bool dump;
    bool earlierHandler;
    std::string url;
    std::string params;
  };
  const Case kCases[] = {
      {"empty reporter path: no uploader",
       {"null-write", "--reporter", ""},
       false,
       true,
       false,
       kUrl,
       kParams},
      {"dump folder missing: the uploader still starts",
       {"null-write", "--dump", "%F/missing/crash_victim.dmp"},
       true,
       false,
       false,
       kUrl,
       kParams},
      {"texts updated after installation",
       {"null-write", "--update"},
       true,
       true,
       false,
       "https://updated.castora.invalid/api/LiveApi/dump",
       R"({"Account":"after login"})"},
      {"a handler installed earlier still runs",
       {"null-write", "--chain"},
       true,
       true,
       true,
       kUrl,
       kParams},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string folder = std::filesystem::canonical(dir.path()).string();
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a.rfind("%F", 0) == 0) a = folder + a.substr(2);
    }
    VictimRun run = RunVictim(dir, args);
    EXPECT_EQ(SignalOf(run.status), SIGSEGV);
    EXPECT_EQ(std::filesystem::exists(run.Dump()), c.dump);
    EXPECT_EQ(std::filesystem::exists(run.Path("earlier-handler-ran")), c.earlierHandler);
    ASSERT_EQ(run.reporterRuns.size(), c.reporter ? 1u : 0u);
    if (!c.reporter) continue;
    std::vector<std::string> expected = ExpectedArgv(run, c.url, c.params);
    if (!c.dump) expected[2] = folder + "/missing/crash_victim.dmp";
    EXPECT_EQ(run.reporterRuns[0], expected);
  }
}

}  // namespace
