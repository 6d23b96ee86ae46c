// The first IPv4 address of a host, looked up with LookUpHostBefore's deadline: the resolver's own
// time-outs (several seconds per server and try) are far beyond what a click may wait.
#include "platform/net/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <memory>
#include <mutex>

#include "platform/sysinfo/HostLookup.h"

namespace platform {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

std::optional<std::string> FirstIPv4(const std::string& host) {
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

}  // namespace

std::optional<std::string> ResolveFirstIPv4(const std::string& host,
                                            std::chrono::milliseconds deadline) {
  if (host.empty()) return std::nullopt;
  // A lookup left behind at the deadline writes only into this block, which it holds itself.
  struct Answer {
    std::mutex lock;
    std::optional<std::string> address;  // guarded by lock
  };
  auto answer = std::make_shared<Answer>();
  const HostLookupResult result = LookUpHostBefore(
      host, std::chrono::steady_clock::now() + deadline, [answer](const std::string& name) {
        std::optional<std::string> address = FirstIPv4(name);
        std::lock_guard lock(answer->lock);
        answer->address = std::move(address);
        return answer->address ? 0 : EAI_NONAME;
      });
  if (result != HostLookupResult::kFound) return std::nullopt;
  std::lock_guard lock(answer->lock);
  return answer->address;
}

}  // namespace platform
