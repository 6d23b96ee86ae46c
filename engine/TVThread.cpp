// CTVThread: start, idle signalling and the stop protocol of the engine's worker threads.
#include "engine/TVThread.h"

#include <system_error>

CTVThread::~CTVThread() {
  // Owners stop their thread before destruction; never let a joinable thread reach std::terminate.
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard lock(mu_);
    thread.swap(thread_);
  }
  if (thread && thread->joinable()) {
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
}

bool CTVThread::Start() {
  std::unique_ptr<std::thread> ended;  // joined once the lock is released
  bool started = true;
  {
    std::lock_guard lock(mu_);
    if (thread_ && !stoppedOnWorker_) return true;
    if (thread_) {
      // The worker stopped itself (from a callback it made) and could not collect its thread.
      stoppedOnWorker_ = false;
      if (!idle_) {
        // Still on its way out of ThreadProcMain: it runs the work again instead of ending.
        runAgain_ = true;
        return true;
      }
      ended.swap(thread_);
    }
    idle_ = false;
    try {
      thread_ = std::make_unique<std::thread>(&CTVThread::Run, this);
      workerId_ = thread_->get_id();
    } catch (const std::system_error&) {
      thread_.reset();
      idle_ = true;
      idleChanged_.notify_all();
      started = false;
    }
  }
  // It has marked itself idle and only returns now.
  if (ended && ended->joinable()) ended->join();
  return started;
}

void CTVThread::Run() {
  for (;;) {
    ThreadProcMain();
    std::lock_guard lock(mu_);
    if (runAgain_) {
      runAgain_ = false;
      continue;
    }
    idle_ = true;
    idleChanged_.notify_all();
    return;
  }
}

bool CTVThread::OnWorkerThread() const {
  std::lock_guard lock(mu_);
  return thread_ && workerId_ == std::this_thread::get_id();
}

void CTVThread::StopThread() {
  std::unique_ptr<std::thread> thread;
  {
    std::unique_lock lock(mu_);
    runAgain_ = false;
    if (thread_ && workerId_ == std::this_thread::get_id()) {
      stoppedOnWorker_ = true;
      return;
    }
    idleChanged_.wait(lock, [this] { return idle_; });
    thread.swap(thread_);
    stoppedOnWorker_ = false;
  }
  if (thread && thread->joinable()) thread->join();
}
