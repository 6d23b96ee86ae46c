// Host name lookups with a deadline. The system's resolver (getaddrinfo) cannot be interrupted and
// may wait far longer than a caller can (several servers, each tried with its own time-outs), so
// the lookup runs on a thread of its own that the caller stops waiting for at its deadline. Every
// lookup of the process goes through SharedHostLookups, so a resolver that never answers holds at
// most one thread per host. Callable from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// What a lookup found: 0 when the name resolves, else a getaddrinfo error (EAI_...); and the
// first of its IPv4 addresses in dotted form, empty when it has none. A lookup that only tells
// whether the name resolves gives the error alone.
struct HostAnswer {
  HostAnswer(int e = 0, std::string ipv4 = {}) : error(e), firstIPv4(std::move(ipv4)) {}
  int error;
  std::string firstIPv4;
};

// Looks a host up as a connection to it would (any address family, stream sockets). Tests hand in
// their own.
using HostLookup = std::function<HostAnswer(const std::string& host)>;
HostAnswer SystemHostLookup(const std::string& host);

enum class HostLookupResult { kFound, kNotFound, kTimedOut };

// Lookups through one resolver that share what is in flight: while a host is being looked up, a
// later caller for the same host waits (within its own deadline) for that lookup's answer instead
// of starting another. So a resolver that never answers holds at most one thread per host,
// however often callers retry. A failure from a lookup begun before the caller came may predate
// the network's return: such a caller, while its deadline has room, asks once more, sharing that
// second lookup with every caller in the same case. Any thread; a lookup still running when the
// object goes keeps what it needs.
class SharedHostLookups {
 public:
  explicit SharedHostLookups(HostLookup lookup = SystemHostLookup);

  // The answer for host, or kTimedOut at deadline. kNotFound also when no thread can be started.
  // With kFound, *firstIPv4 (when given) takes the host's first IPv4 address, or "" for none.
  HostLookupResult LookUpBefore(const std::string& host,
                                std::chrono::steady_clock::time_point deadline,
                                std::string* firstIPv4 = nullptr);
  // Lookups whose resolver has not answered yet, and the callers waiting for them.
  size_t InFlight() const;
  size_t Waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The lookups of the system's resolver that every caller in the process shares.
std::shared_ptr<SharedHostLookups> SharedSystemHostLookups();

// The host's first IPv4 address in dotted form, or nothing when it has none or the lookup has not
// answered within the deadline (the lookup then finishes on its own and later callers share it).
std::optional<std::string> ResolveFirstIPv4(
    const std::string& host, std::chrono::milliseconds deadline,
    SharedHostLookups& lookups = *SharedSystemHostLookups());

}  // namespace platform
