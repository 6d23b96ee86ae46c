// The crash handler and its prepared state. Install and update are serialised by one mutex and
// publish a complete argument set through an atomic pointer; the handler only reads what was
// published, using async-signal-safe calls (open, write, fsync, _Fork, execve, sigaction, raise).
#include "platform/crashdump/CrashReporter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/crashdump/MinidumpWriter.h"

namespace crashdump {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The handler runs on this much alternate stack: its own frames are small (the writer keeps its
// buffers in static storage), but the kernel's signal frame alone can take several KiB on
// processors with wide vector registers.
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr size_t kAltStackPerSignalFrame = 4;  // times the system's recommended signal stack

// A second crashing thread waits for the first one's report this long between looks.
constexpr long kWaitForReportNs = 10 * 1000 * 1000;

constexpr size_t kMaxVersionBytes = 31;

// reporter -f dump -u url -t program -v version -a params -p pid
constexpr int kArgCount = 13;

char kFlagF[] = "-f";
char kFlagU[] = "-u";
char kFlagT[] = "-t";
char kFlagV[] = "-v";
char kFlagA[] = "-a";
char kFlagP[] = "-p";

// Fixed at installation.
char g_dumpPath[kMaxPathBytes + 1];
char g_programPath[kMaxPathBytes + 1];
char g_version[kMaxVersionBytes + 1];
char g_pid[24];

// One complete set of the texts that can change, with the argument vector pointing into it.
struct ArgSet {
  char reporter[kMaxPathBytes + 1];
  char url[kMaxUrlBytes + 1];
  char params[kMaxParamsBytes + 1];
  char* argv[kArgCount + 1];
};

// Two sets: an update fills the one not published and then publishes it. Once a crash has begun
// no update writes any more, so the set the handler reads is never the one being written.
ArgSet g_sets[2];
std::atomic<const ArgSet*> g_published{nullptr};
std::mutex g_updateMutex;  // serialises install and update; never taken by the handler
bool g_installed = false;  // under g_updateMutex
struct sigaction g_previous[kSignalCount];

// The thread id of the thread reporting the crash (0 before any crash), and whether it is done.
std::atomic<pid_t> g_reportingThread{0};
std::atomic<bool> g_reportDone{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<const ArgSet*>::is_always_lock_free,
              "the handler may only use lock-free atomics");

bool Fits(const char* text, size_t limit) { return text == nullptr || strlen(text) <= limit; }

void CopyText(char* to, const char* text, const char* previous) {
  const char* from = text != nullptr ? text : previous != nullptr ? previous : "";
  strcpy(to, from);  // lengths checked by the caller
}

// Fills the unpublished set and publishes it. Called under g_updateMutex.
bool PublishLocked(const char* reporter, const char* url, const char* params) {
  if (!Fits(reporter, kMaxPathBytes) || !Fits(url, kMaxUrlBytes) ||
      !Fits(params, kMaxParamsBytes)) {
    return false;
  }
  if (g_reportingThread.load() != 0) return false;  // the report under way keeps its texts
  const ArgSet* current = g_published.load();
  ArgSet* next = current == &g_sets[0] ? &g_sets[1] : &g_sets[0];
  CopyText(next->reporter, reporter, current != nullptr ? current->reporter : nullptr);
  CopyText(next->url, url, current != nullptr ? current->url : nullptr);
  CopyText(next->params, params, current != nullptr ? current->params : nullptr);
  char* argv[kArgCount + 1] = {next->reporter, kFlagF,        g_dumpPath, kFlagU,    next->url,
                               kFlagT,         g_programPath, kFlagV,     g_version, kFlagA,
                               next->params,   kFlagP,        g_pid,      nullptr};
  std::copy(std::begin(argv), std::end(argv), next->argv);
  g_published.store(next);
  return true;
}

void WriteDump(int signo, siginfo_t* info, void* context) {
  if (g_dumpPath[0] == '\0') return;
  // A fresh file each time, readable by this user only: the dump holds process memory.
  unlink(g_dumpPath);
  int fd = open(g_dumpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  WriteMinidump(fd, signo, info, static_cast<const ucontext_t*>(context));
  fsync(fd);
  close(fd);
}

// Starts the uploader and does not wait for it. _Fork runs no fork handlers and takes no locks,
// which makes it safe in a crashed process where fork and posix_spawn are not.
void StartReporter(const ArgSet& set) {
  if (set.reporter[0] == '\0') return;
  pid_t child = _Fork();
  if (child != 0) return;
  setsid();  // the uploader outlives us and must not get our terminal's signals
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  close_range(3, ~0U, 0);
  // The environment goes along, so the uploader's dialog finds the display.
  execve(set.argv[0], set.argv, environ);
  _exit(127);
}

// Restores the action that was installed before ours and lets it have the signal: a handler is
// called with the same arguments; the default action ends the process by this signal once the
// handler returns (the signal is blocked until then), with its exit status and core as usual.
void HandOn(int signo, siginfo_t* info, void* context) {
  int index = 0;
  while (index < kSignalCount && kSignals[index] != signo) ++index;
  if (index == kSignalCount) return;
  const struct sigaction& previous = g_previous[index];
  bool isFunction = (previous.sa_flags & SA_SIGINFO) != 0
                        ? previous.sa_sigaction != nullptr
                        : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
  if (isFunction) {
    sigaction(signo, &previous, nullptr);
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(signo, info, context);
    } else {
      previous.sa_handler(signo);
    }
    return;
  }
  // An ignored crash signal would only fault again: it gets the default action too.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signo, &fallback, nullptr);
  raise(signo);
}

void OnCrashSignal(int signo, siginfo_t* info, void* context) {
  int savedErrno = errno;
  pid_t expected = 0;
  if (g_reportingThread.compare_exchange_strong(expected, gettid())) {
    const ArgSet* set = g_published.load();
    WriteDump(signo, info, context);
    if (set != nullptr) StartReporter(*set);
    g_reportDone.store(true);
  } else {
    // Another thread reports this crash: one dump and one uploader per process. Wait until it
    // is done, then this thread's signal takes its own course (usually the process has ended).
    while (!g_reportDone.load()) {
      timespec pause{0, kWaitForReportNs};
      nanosleep(&pause, nullptr);
    }
  }
  HandOn(signo, info, context);
  errno = savedErrno;
}

// Frees the calling thread's alternate stack when the thread ends.
struct AltStack {
  void* mapping = nullptr;
  size_t mappingSize = 0;
  ~AltStack() {
    if (mapping == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, mappingSize);
  }
};
thread_local AltStack t_altStack;

}  // namespace

bool PrepareCrashStackForThisThread() {
  size_t size = kAltStackBytes;
  long recommended = sysconf(_SC_SIGSTKSZ);
  if (recommended > 0) size = std::max(size, kAltStackPerSignalFrame * recommended);
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_size >= size) {
    return true;  // this thread already has one (ours, or another of the same size)
  }
  // A guard page below the stack turns an overflow of the handler into a plain fault.
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size = (size + page - 1) / page * page;
  void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return false;
  mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mapping, size + page);
    return false;
  }
  if (t_altStack.mapping != nullptr) munmap(t_altStack.mapping, t_altStack.mappingSize);
  t_altStack.mapping = mapping;
  t_altStack.mappingSize = size + page;
  return true;
}

bool InstallCrashReporter(const CrashProgram& program, const char* reporterPath,
                          const char* uploadUrl, const char* params) {
  std::lock_guard lock(g_updateMutex);
  if (g_installed) return PublishLocked(reporterPath, uploadUrl, params);
  if (program.dumpPath.size() > kMaxPathBytes || program.programPath.size() > kMaxPathBytes ||
      program.version.size() > kMaxVersionBytes || !Fits(reporterPath, kMaxPathBytes) ||
      !Fits(uploadUrl, kMaxUrlBytes) || !Fits(params, kMaxParamsBytes)) {
    return false;
  }
  strcpy(g_dumpPath, program.dumpPath.c_str());
  strcpy(g_programPath, program.programPath.c_str());
  strcpy(g_version, program.version.c_str());
  std::string pid = std::to_string(getpid());
  strcpy(g_pid, pid.c_str());
  PrepareMinidumpWriter();
  PublishLocked(reporterPath, uploadUrl, params);
  PrepareCrashStackForThisThread();

  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // While one crash signal is handled, the others are held back on this thread: a fault inside
  // the handler then ends the process at once instead of entering it again.
  sigemptyset(&action.sa_mask);
  for (int signo : kSignals) sigaddset(&action.sa_mask, signo);
  for (int i = 0; i < kSignalCount; ++i) {
    if (sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      for (int k = 0; k < i; ++k) sigaction(kSignals[k], &g_previous[k], nullptr);
      return false;
    }
  }
  g_installed = true;
  return true;
}

bool UpdateCrashReporterArgs(const char* reporterPath, const char* uploadUrl, const char* params) {
  std::lock_guard lock(g_updateMutex);
  return PublishLocked(reporterPath, uploadUrl, params);
}

}  // namespace crashdump
