// The self-pipe behind WatchShutdownSignals. The handler runs on whichever thread the signal
// interrupts and touches only the pipe's write end (set once, before the handlers go in); the
// watching thread blocks on the read end and takes a copy of the callback under its lock.
#include "platform/process/ShutdownSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/log/PlatformLog.h"

namespace platform {
namespace {

// A closed terminal (SIGHUP) would otherwise end the program at once, losing the recording's end
// and the settings of the run.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_writeEnd = -1;  // written before the handlers are installed, then only read

std::mutex& CallbackLock() {
  static std::mutex* lock = new std::mutex;  // the watching thread outlives static destruction
  return *lock;
}
std::function<void(int)>& Callback() {
  static auto* callback = new std::function<void(int)>;  // guarded by CallbackLock()
  return *callback;
}

void OnSignal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  // A full pipe drops the signal: the ones before it are still waiting to be read.
  [[maybe_unused]] const ssize_t written = write(g_writeEnd, &byte, 1);
  errno = saved;
}

void Watch(int readEnd) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = read(readEnd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;
    // Called without the lock: a callback may take its time, and the owner may replace it
    // meanwhile.
    std::function<void(int)> callback;
    {
      std::lock_guard lock(CallbackLock());
      callback = Callback();
    }
    if (callback) callback(byte);
  }
}

bool Install() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    PLATFORM_LOG_INFO("WatchShutdownSignals", "pipe: errno %d", errno);
    return false;
  }
  // The handler never waits: a write end that cannot take more fails at once.
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  g_writeEnd = ends[1];
  try {
    std::thread(Watch, ends[0]).detach();
  } catch (const std::system_error& e) {
    PLATFORM_LOG_INFO("WatchShutdownSignals", "thread: %s", e.what());
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // Other threads' calls go on rather than fail with EINTR.
  action.sa_flags = SA_RESTART;
  for (int signo : kSignals) {
    // Started under nohup (or by a daemon that ignores hang-ups for its children), a closed
    // terminal is meant to leave the program running: such an inherited ignore stays.
    struct sigaction inherited {};
    if (signo == SIGHUP && sigaction(signo, nullptr, &inherited) == 0 &&
        inherited.sa_handler == SIG_IGN) {
      continue;
    }
    if (sigaction(signo, &action, nullptr) != 0) {
      PLATFORM_LOG_INFO("WatchShutdownSignals", "sigaction %d: errno %d", signo, errno);
      return false;
    }
  }
  return true;
}

}  // namespace

bool WatchShutdownSignals(std::function<void(int signo)> onSignal) {
  static const bool installed = Install();
  if (!installed) return false;
  std::lock_guard lock(CallbackLock());
  Callback() = std::move(onSignal);
  return true;
}

}  // namespace platform
