// getaddrinfo on a thread of its own, so that the caller waits no longer than its deadline: the
// resolver's own time-outs (several seconds per server and try) are far beyond what a click may
// wait. The thread shares only a small state block with the caller, which either side may outlive.
#include "platform/net/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

std::optional<std::string> LookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

struct Pending {
  std::mutex mu;
  std::condition_variable answered;
  bool done = false;                   // guarded by mu
  std::optional<std::string> address;  // guarded by mu
};

}  // namespace

std::optional<std::string> ResolveFirstIPv4(const std::string& host,
                                            std::chrono::milliseconds deadline) {
  if (host.empty()) return std::nullopt;
  auto pending = std::make_shared<Pending>();
  std::thread([pending, host] {
    std::optional<std::string> address = LookUp(host);
    std::lock_guard lock(pending->mu);
    pending->address = std::move(address);
    pending->done = true;
    pending->answered.notify_all();
  }).detach();
  std::unique_lock lock(pending->mu);
  if (!pending->answered.wait_for(lock, deadline, [&] { return pending->done; })) {
    return std::nullopt;
  }
  return pending->address;
}

}  // namespace platform
