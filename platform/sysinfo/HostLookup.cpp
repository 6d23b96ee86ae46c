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
  // The lookup that asked again after this one failed, for callers that came while this one was
  // in flight; every such caller takes that one's answer. Guarded by State::lock.
  std::shared_ptr<PendingLookup> again;
};

}  // namespace

struct SharedHostLookups::State {
  explicit State(HostLookup l) : lookup(std::move(l)) {}
  const HostLookup lookup;
  std::mutex lock;
  std::map<std::string, std::shared_ptr<PendingLookup>> inFlight;  // guarded by lock

  // Starts a lookup of host on a thread of its own and makes it the one in flight; null when no
  // thread can be started. Under lock, with no lookup of host in flight.
  std::shared_ptr<PendingLookup> StartLocked(const std::shared_ptr<State>& self,
                                             const std::string& host);
};

std::shared_ptr<PendingLookup> SharedHostLookups::State::StartLocked(
    const std::shared_ptr<State>& self, const std::string& host) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([state = self, pending, host] {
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
    return nullptr;
  }
  inFlight[host] = pending;
  return pending;
}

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
  std::shared_ptr<PendingLookup> pending;
  // A lookup found in flight began before this call: a failure it brings may be older than the
  // network's return (a lookup begun while the network was down answers "unknown" long after).
  bool begunBefore = false;
  if (auto it = state_->inFlight.find(host); it != state_->inFlight.end()) {
    pending = it->second;
    begunBefore = true;
  } else {
    pending = state_->StartLocked(state_, host);
    if (pending == nullptr) return HostLookupResult::kNotFound;
  }
  for (;;) {
    ++pending->waiting;
    const bool answered =
        pending->answered.wait_until(lock, deadline, [&] { return pending->done; });
    --pending->waiting;
    if (!answered) return HostLookupResult::kTimedOut;
    if (pending->answer.error == 0) {
      if (firstIPv4 != nullptr) *firstIPv4 = pending->answer.firstIPv4;
      return HostLookupResult::kFound;
    }
    if (!begunBefore || std::chrono::steady_clock::now() >= deadline) {
      return HostLookupResult::kNotFound;
    }
    // Asked again, once: the first such caller starts the lookup (or takes the one in flight,
    // begun after the failure, so after this call too); the others wait for that same one.
    begunBefore = false;
    if (pending->again == nullptr) {
      auto it = state_->inFlight.find(host);
      pending->again =
          it != state_->inFlight.end() ? it->second : state_->StartLocked(state_, host);
      if (pending->again == nullptr) return HostLookupResult::kNotFound;
    }
    pending = pending->again;
  }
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
