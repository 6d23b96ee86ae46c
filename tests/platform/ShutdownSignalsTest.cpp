// Which signals the shutdown watch takes over: SIGINT, SIGTERM and SIGHUP, except a SIGHUP that the
// process was started ignoring (nohup), which stays ignored. Each case runs in a child process of
// its own, as the watch is installed once per process.
#include "platform/process/ShutdownSignals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace {

// The callback ends the child with this plus the number of the first signal it was handed.
constexpr int kHandedOver = 100;

// In the child: SIGHUP's disposition at start, the watch, then SIGHUP and SIGTERM in that order.
// The watching thread hands signals over in the order they came, so the exit code names SIGHUP
// when it was taken over and SIGTERM when it was left ignored.
[[noreturn]] void StartWatchAndHangUp(void (*atStart)(int)) {
  signal(SIGHUP, atStart);
  if (!platform::WatchShutdownSignals([](int signo) { _exit(kHandedOver + signo); })) _exit(1);
  raise(SIGHUP);
  raise(SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(60));  // the callback ends the child first
  _exit(2);
}

TEST(ShutdownSignals, AHangUpIgnoredAtStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*atStart)(int);
    int firstHandedOver;
  };
  const Case cases[] = {{"ignored at start (nohup)", SIG_IGN, SIGTERM},
                        {"default at start", SIG_DFL, SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(StartWatchAndHangUp(c.atStart),
                testing::ExitedWithCode(kHandedOver + c.firstHandedOver), "");
  }
}

}  // namespace
