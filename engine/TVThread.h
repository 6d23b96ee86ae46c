// CTVThread: base of every engine object that owns one worker thread. The owner's thread calls
// Start and the stop protocol; the worker runs ThreadProcMain and marks the object idle when done.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class CTVThread {
 public:
  CTVThread() = default;
  virtual ~CTVThread();
  CTVThread(const CTVThread&) = delete;
  CTVThread& operator=(const CTVThread&) = delete;

  // Starts the worker when none is held. Returns true whenever a thread is held: also in the
  // "finished" state, where ThreadProcMain has returned but no stop has collected the thread yet
  // (owners stop before they start again). After a stop made on the worker itself (which could not
  // collect its own thread) the work runs again: on the same thread when it has not ended yet,
  // else on a new one once the old one is collected.
  bool Start();

 protected:
  virtual int ThreadProcMain() = 0;

  // The stop protocol, after the derived class has cleared its own run flag: wait until idle, take
  // the thread out and join it. Called on the worker itself it returns at once (the worker cannot
  // wait for itself); the thread is collected by the next stop, the next Start or the destructor.
  void StopThread();

  // True on the worker thread of this object.
  bool OnWorkerThread() const;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable idleChanged_;
  bool idle_ = true;                     // guarded by mu_
  bool stoppedOnWorker_ = false;         // guarded by mu_; a stop the worker made on itself
  bool runAgain_ = false;                // guarded by mu_; Start came before that worker ended
  std::unique_ptr<std::thread> thread_;  // guarded by mu_
  std::thread::id workerId_;             // guarded by mu_
};
