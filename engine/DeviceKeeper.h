// DeviceKeeper: while live, opens a capture device again after it went away (a USB headset that
// drops out), as soon as the platform has it back. The device's owner says when it was lost; the
// keeper's own thread lets go of what is left of it, then opens it again at every change of the
// platform's devices, and now and then besides, until it runs or the keeper ends.
// Threads: the host thread begins and ends it; Lost comes from any thread (a capture's event
// thread), never blocks and never waits for the keeper; the hooks run on the keeper's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/mediagraph/DeviceEnumerator.h"

class DeviceKeeper {
 public:
  struct Hooks {
    // The device stopped delivering: say so and let go of what is left of it. Once this has
    // returned, nothing of the old device reports any more.
    std::function<void()> drop;
    // Opens the device again and starts it; true when it runs.
    std::function<bool()> reopen;
    // Calls its argument whenever the devices may have changed, while the watch it returns lives
    // (see mediagraph::WatchDevices). May be empty, or give none.
    std::function<std::unique_ptr<mediagraph::DeviceWatch>(std::function<void()>)> watch;
  };
  // The device is looked for this often without word from the platform: a platform that cannot
  // tell, or a sound server that restarted (the watch's connection went with the old one). A
  // failed look costs a device listing.
  static constexpr std::chrono::milliseconds kLookAgain{1000};

  explicit DeviceKeeper(Hooks hooks) : hooks_(std::move(hooks)) {}
  ~DeviceKeeper() { End(); }
  DeviceKeeper(const DeviceKeeper&) = delete;
  DeviceKeeper& operator=(const DeviceKeeper&) = delete;

  // Host thread: keeps the device from now on (the keeper's thread starts and waits).
  void Begin();
  // Any thread: the device went away. Said more than once, it counts once.
  void Lost();
  // Host thread: stops keeping the device; an open in progress is waited for. Then no hook runs.
  void End();

 private:
  void Run();
  // Keeper thread: waits until *flag is set or the keeper ends, at most until `until` when given,
  // and clears the flag; true unless ended.
  bool WaitFor(bool* flag, std::optional<std::chrono::steady_clock::time_point> until);

  const Hooks hooks_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool lost_ = false;     // guarded by mu_
  bool changed_ = false;  // guarded by mu_: the platform's devices changed
  bool ending_ = false;   // guarded by mu_
  std::thread thread_;    // host thread
};
