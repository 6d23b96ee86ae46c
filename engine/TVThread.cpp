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
  std::lock_guard lock(mu_);
  if (thread_) return true;
  idle_ = false;
  try {
    thread_ = std::make_unique<std::thread>(&CTVThread::Run, this);
    workerId_ = thread_->get_id();
  } catch (const std::system_error&) {
    thread_.reset();
    idle_ = true;
    idleChanged_.notify_all();
    return false;
  }
  return true;
}

void CTVThread::Run() {
  ThreadProcMain();
  std::lock_guard lock(mu_);
  idle_ = true;
  idleChanged_.notify_all();
}

bool CTVThread::OnWorkerThread() const {
  std::lock_guard lock(mu_);
  return thread_ && workerId_ == std::this_thread::get_id();
}

void CTVThread::StopThread() {
  std::unique_ptr<std::thread> thread;
  {
    std::unique_lock lock(mu_);
    if (thread_ && workerId_ == std::this_thread::get_id()) return;
    idleChanged_.wait(lock, [this] { return idle_; });
    thread.swap(thread_);
  }
  if (thread && thread->joinable()) thread->join();
}
