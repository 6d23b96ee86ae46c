// A program that installs the crash reporter and then crashes in the way its first argument names,
// for the crash reporter's tests. Built without sanitizers, whose runtimes would take the crash
// signals first.
//   crash_victim KIND [--reporter PATH] [--dump PATH] [--url URL] [--params JSON] [--update]
//                [--chain]
// KIND: null-write, abort, divide, trap, stack-overflow, two-threads. The reporter defaults to
// crash_stub_reporter beside this program, the dump to <this program>.dmp.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/crashdump/CrashReporter.h"

namespace {

// Parameters with the characters a command line could mangle: quotes, backslashes, spaces and
// text outside ASCII.
constexpr const char* kParams =
    R"({"Account":"a \"quoted\" name","DumpFilePath":"C:\\dir with space\\x.dmp","ExeName":"中文"})";
constexpr const char* kUrl = "https://dump.castora.invalid/api/LiveApi/dump";
constexpr const char* kUpdatedUrl = "https://updated.castora.invalid/api/LiveApi/dump";
constexpr const char* kUpdatedParams = R"({"Account":"after login"})";

std::string g_dumpPath;
std::string g_markerPath;

// The pointer is read through a volatile, so the compiler cannot see that it is null.
int* volatile g_null = nullptr;

__attribute__((noinline)) void CrashByNullWrite() { *g_null = 1; }

__attribute__((noinline)) void CrashByAbort() { abort(); }

// Both operands are volatile: the compiler turns a division of a constant into comparisons.
__attribute__((noinline)) int CrashByDivideByZero() {
  volatile int one = 1;
  volatile int zero = 0;
  return one / zero;
}

// A breakpoint instruction, as a debugger would plant it.
__attribute__((noinline)) void CrashByTrap() { asm volatile("int3"); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int CrashByStackOverflow(int depth) {
  volatile char frame[4096];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return CrashByStackOverflow(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

__attribute__((noinline)) void CrashSecondThread() { *g_null = 2; }

// The first thread crashes; the second crashes as soon as the first one's dump appears, so that
// its crash meets the first one's report under way.
void CrashOnTwoThreads() {
  std::thread second([] {
    crashdump::PrepareCrashStackForThisThread();
    struct stat st {};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stat(g_dumpPath.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    CrashSecondThread();
  });
  std::thread first([] {
    crashdump::PrepareCrashStackForThisThread();
    CrashByNullWrite();
  });
  first.join();
  second.join();
}

// A handler the program had before the crash reporter: it leaves a mark and lets the fault end
// the process.
void EarlierHandler(int signo) {
  int fd = open(g_markerPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  signal(signo, SIG_DFL);
}

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string kind = argv[1];
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';
  std::string program = self;
  std::string reporter = Folder(program) + "/crash_stub_reporter";
  g_dumpPath = program + ".dmp";
  g_markerPath = Folder(program) + "/earlier-handler-ran";
  std::string url = kUrl;
  std::string params = kParams;
  bool update = false;
  bool chain = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--reporter" && i + 1 < argc) {
      reporter = argv[++i];
    } else if (arg == "--dump" && i + 1 < argc) {
      g_dumpPath = argv[++i];
    } else if (arg == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else if (arg == "--params" && i + 1 < argc) {
      params = argv[++i];
    } else if (arg == "--update") {
      update = true;
    } else if (arg == "--chain") {
      chain = true;
    } else {
      return 2;
    }
  }

  // No core files from the tests' crashes.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (chain) signal(SIGSEGV, EarlierHandler);

  crashdump::CrashProgram info{g_dumpPath, program, "2.0.0.6"};
  if (!crashdump::InstallCrashReporter(info, reporter.c_str(), url.c_str(), params.c_str())) {
    return 3;
  }
  if (update && !crashdump::UpdateCrashReporterArgs(nullptr, kUpdatedUrl, kUpdatedParams)) {
    return 4;
  }

  if (kind == "null-write") CrashByNullWrite();
  if (kind == "abort") CrashByAbort();
  if (kind == "divide") return CrashByDivideByZero();
  if (kind == "trap") CrashByTrap();
  if (kind == "stack-overflow") return CrashByStackOverflow(0);
  if (kind == "two-threads") CrashOnTwoThreads();
  return 5;
}
