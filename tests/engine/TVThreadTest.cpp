/*
 * Tests the start and stop rules of the CTVThread base, whose subclasses put their work in
 * ThreadProcMain and end it with StopThread. Each test counts how often that work ran to show what
 * a call did: Stop before any Start returns at once, a second Start while running makes no second
 * thread, and a thread that returned by itself runs again only once Stop has collected it. A
 * worker may call StopThread on itself without waiting for itself, and the next Start, from inside
 * the work or from the owner, runs the work again.
 */
#include "engine/TVThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/TestSupport.h"

namespace {

class Worker : public CTVThread {
 public:
  // Clears run before StopThread so the loop in ThreadProcMain ends and the wait for the thread
  // can finish.
  ~Worker() override { Stop(); }
  std::atomic<bool> run{true};
  std::atomic<bool> loop{true};
  std::atomic<int> runs{0};
  void Stop() {
    run = false;
    StopThread();
  }
  bool StopFromWorker() {
    run = false;
    StopThread();
    return true;
  }

 protected:
  // Counts each run, then polls every millisecond until run or loop is cleared.
  int ThreadProcMain() override {
    ++runs;
    while (run && loop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
};

TEST(TVThread, StopWithoutStartReturnsAtOnce) {
  Worker w;
  auto t0 = std::chrono::steady_clock::now();
  w.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(w.runs, 0);
}

TEST(TVThread, StartTwiceRunsOneThread) {
  Worker w;
  EXPECT_TRUE(w.Start());
  EXPECT_TRUE(w.Start());
  w.Stop();
  EXPECT_EQ(w.runs, 1);
}

TEST(TVThread, FinishedThreadIsCollectedAndRestartable) {
  Worker w;
  w.loop = false;  // ThreadProcMain returns by itself
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.runs == 1; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // usually finished by now
  EXPECT_TRUE(w.Start());  // finished (or finishing) but not collected: no second thread
  EXPECT_EQ(w.runs, 1);
  w.Stop();
  w.run = true;
  // Stop collected the first thread, so this Start makes a second one and runs reaches 2.
  ASSERT_TRUE(w.Start());
  w.Stop();
  EXPECT_EQ(w.runs, 2);
}

class SelfStopper : public CTVThread {
 public:
  ~SelfStopper() override {
    run = false;
    StopThread();
  }
  std::atomic<bool> run{true};
  std::atomic<bool> returned{false};

 protected:
  int ThreadProcMain() override {
    run = false;
    StopThread();  // must not wait for itself
    returned = true;
    return 0;
  }
};

TEST(TVThread, StopOnTheWorkerItselfDoesNotWait) {
  SelfStopper s;
  ASSERT_TRUE(s.Start());
  auto t0 = std::chrono::steady_clock::now();
  // Polls for up to 10 s, so a StopThread that blocks on its own thread fails the check instead of
  // hanging the test.
  while (!s.returned && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(s.returned);
}

// A worker that stops itself (a callback it makes may do so) runs its work again on the next
// Start, whether that comes from inside the work or from the owner afterwards.
class StopsItselfOnce : public CTVThread {
 public:
  explicit StopsItselfOnce(bool startInside) : startInside_(startInside) {}
  ~StopsItselfOnce() override { StopThread(); }
  std::atomic<int> runs{0};
  std::atomic<bool> stoppedItself{false};
  std::atomic<bool> startedInside{false};

 protected:
  int ThreadProcMain() override {
    // A later run returns at once, so the test only has to see runs reach 2.
    if (++runs > 1) return 0;
    StopThread();
    stoppedItself = true;
    // Start right after stopping itself, on the worker thread; whether it succeeded is kept for
    // the test.
    if (startInside_) startedInside = Start();
    return 0;
  }

 private:
  const bool startInside_;
};

TEST(TVThread, AStopOnTheWorkerLetsTheNextStartRunAgain) {
  for (bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "Start inside the work" : "Start by the owner");
    StopsItselfOnce w(inside);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return w.stoppedItself.load(); }, std::chrono::seconds(30)));
    if (!inside) {
      EXPECT_TRUE(w.Start());
    }
    // A count of 2 shows the work really ran again after the self-stop, not merely that Start
    // returned true.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return w.runs == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(w.startedInside, inside);
  }
}

}  // namespace
