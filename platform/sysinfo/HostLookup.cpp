// Host name lookups with a deadline; see HostLookup.h. The waiting callers and the lookup's thread
// share one small state per lookup, and the thread holds the registry it removes itself from, so
// whichever finishes last frees them.
#include "platform/sysinfo/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

struct PendingLookup {
  std::condition_variable answered;
  bool done = false;   // guarded by State::lock
  HostAnswer answer;   // guarded by State::lock
  size_t waiting = 0;  // guarded by State::lock; callers waiting for the answer
};

}  // namespace

struct SharedHostLookups::State {
  explicit State(HostLookup l) : lookup(std::move(l)) {}
  const HostLookup lookup;
  std::mutex lock;
  std::map<std::string, std::shared_ptr<PendingLookup>> inFlight;  // guarded by lock
};

HostAnswer SystemHostLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  HostAnswer answer(getaddrinfo(host.c_str(), nullptr, &hints, &found));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  for (const addrinfo* a = found; answer.error == 0 && a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
      answer.firstIPv4 = text;
    }
    break;
  }
  return answer;
}

SharedHostLookups::SharedHostLookups(HostLookup lookup)
    : state_(std::make_shared<State>(std::move(lookup))) {}

HostLookupResult SharedHostLookups::LookUpBefore(const std::string& host,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::string* firstIPv4) {
  std::unique_lock lock(state_->lock);
  std::shared_ptr<PendingLookup>& slot = state_->inFlight[host];
  if (slot == nullptr) {
    auto pending = std::make_shared<PendingLookup>();
    try {
      std::thread([state = state_, pending, host] {
        HostAnswer answer = state->lookup(host);
        std::lock_guard lock(state->lock);
        pending->answer = std::move(answer);
        pending->done = true;
        pending->answered.notify_all();
        if (auto it = state->inFlight.find(host);
            it != state->inFlight.end() && it->second == pending) {
          state->inFlight.erase(it);
        }
      }).detach();
    } catch (const std::system_error&) {
      state_->inFlight.erase(host);
      return HostLookupResult::kNotFound;
    }
    slot = std::move(pending);
  }
  std::shared_ptr<PendingLookup> pending = slot;
  ++pending->waiting;
  const bool answered = pending->answered.wait_until(lock, deadline, [&] { return pending->done; });
  --pending->waiting;
  if (!answered) return HostLookupResult::kTimedOut;
  if (pending->answer.error != 0) return HostLookupResult::kNotFound;
  if (firstIPv4 != nullptr) *firstIPv4 = pending->answer.firstIPv4;
  return HostLookupResult::kFound;
}

size_t SharedHostLookups::InFlight() const {
  std::lock_guard lock(state_->lock);
  return state_->inFlight.size();
}

size_t SharedHostLookups::Waiting() const {
  std::lock_guard lock(state_->lock);
  size_t waiting = 0;
  for (const auto& [host, pending] : state_->inFlight) waiting += pending->waiting;
  return waiting;
}

std::shared_ptr<SharedHostLookups> SharedSystemHostLookups() {
  static const auto lookups = std::make_shared<SharedHostLookups>(SystemHostLookup);
  return lookups;
}

std::optional<std::string> ResolveFirstIPv4(const std::string& host,
                                            std::chrono::milliseconds deadline,
                                            SharedHostLookups& lookups) {
  if (host.empty()) return std::nullopt;
  std::string address;
  if (lookups.LookUpBefore(host, std::chrono::steady_clock::now() + deadline, &address) !=
          HostLookupResult::kFound ||
      address.empty()) {
    return std::nullopt;
  }
  return address;
}

}  // namespace platform
