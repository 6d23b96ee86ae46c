// Host name lookups with a deadline; see HostLookup.h. The waiting caller and the lookup's thread
// share one small state that each holds a reference to, so whichever finishes last frees it.
#include "platform/sysinfo/HostLookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

struct PendingLookup {
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;  // guarded by lock
  int result = 0;     // guarded by lock
};

}  // namespace

int SystemHostLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  return result;
}

HostLookupResult LookUpHostBefore(const std::string& host,
                                  std::chrono::steady_clock::time_point deadline,
                                  HostLookup lookup) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host, lookup = std::move(lookup)] {
      int result = lookup(host);
      std::lock_guard lock(pending->lock);
      pending->result = result;
      pending->done = true;
      pending->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return HostLookupResult::kNotFound;
  }
  std::unique_lock lock(pending->lock);
  if (!pending->answered.wait_until(lock, deadline, [&] { return pending->done; })) {
    return HostLookupResult::kTimedOut;
  }
  return pending->result == 0 ? HostLookupResult::kFound : HostLookupResult::kNotFound;
}

}  // namespace platform
