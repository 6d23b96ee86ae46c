// Waiting on the UI thread in the windows' tests: Qt's events keep running while the test waits.
#pragma once

#include <QTest>

#include <chrono>
#include <functional>

namespace apptest {

// Runs the UI thread's events until done() holds or the deadline passes.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QTest::qWait(5);
  }
  return true;
}

}  // namespace apptest
