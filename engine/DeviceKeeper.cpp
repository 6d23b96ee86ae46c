// The keeper's thread: a lost device let go of, then opened again when the platform has it back.
#include "engine/DeviceKeeper.h"

void DeviceKeeper::Begin() {
  End();
  {
    std::lock_guard lock(mu_);
    lost_ = changed_ = ending_ = false;
  }
  thread_ = std::thread(&DeviceKeeper::Run, this);
}

void DeviceKeeper::Lost() {
  {
    std::lock_guard lock(mu_);
    lost_ = true;
  }
  wake_.notify_all();
}

void DeviceKeeper::End() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool DeviceKeeper::WaitFor(bool* flag, std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(mu_);
  const auto woken = [&] { return *flag || ending_; };
  if (until) {
    wake_.wait_until(lock, *until, woken);
  } else {
    wake_.wait(lock, woken);
  }
  *flag = false;
  return !ending_;
}

void DeviceKeeper::Run() {
  while (WaitFor(&lost_, std::nullopt)) {
    // Heard from the start of the watch on, so a device that comes back while the old one is let
    // go of is not missed.
    std::unique_ptr<mediagraph::DeviceWatch> watch;
    if (hooks_.watch) {
      watch = hooks_.watch([this] {
        {
          std::lock_guard lock(mu_);
          changed_ = true;
        }
        wake_.notify_all();
      });
    }
    hooks_.drop();
    {
      // What the old device said while it went was said of it: it is gone now.
      std::lock_guard lock(mu_);
      lost_ = false;
    }
    bool back = false;
    for (;;) {
      back = hooks_.reopen();
      if (back) break;
      {
        // A device opened but let go of again may have said so as it went.
        std::lock_guard lock(mu_);
        lost_ = false;
      }
      if (!WaitFor(&changed_, std::chrono::steady_clock::now() + kLookAgain)) break;
    }
    watch.reset();
    if (!back) return;  // ended
  }
}
