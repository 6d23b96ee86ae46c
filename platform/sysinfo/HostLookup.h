// Host name lookups with a deadline. The system's resolver (getaddrinfo) cannot be interrupted and
// may wait far longer than a caller can (several servers, each tried with its own time-outs), so
// the lookup runs on a thread of its own that the caller stops waiting for at its deadline.
// Callable from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Looks a host up as a connection to it would (any address family, stream sockets): 0 when the
// name resolves, else a getaddrinfo error (EAI_...). Tests hand in their own.
using HostLookup = std::function<int(const std::string& host)>;
int SystemHostLookup(const std::string& host);

enum class HostLookupResult { kFound, kNotFound, kTimedOut };

// Lookups through one resolver that share what is in flight: while a host is being looked up, a
// later caller for the same host waits (within its own deadline) for that lookup's answer instead
// of starting another. So a resolver that never answers holds at most one thread per host,
// however often callers retry. Any thread; a lookup still running when the object goes keeps what
// it needs.
class SharedHostLookups {
 public:
  explicit SharedHostLookups(HostLookup lookup = SystemHostLookup);

  // The answer for host, or kTimedOut at deadline. kNotFound also when no thread can be started.
  HostLookupResult LookUpBefore(const std::string& host,
                                std::chrono::steady_clock::time_point deadline);
  // Lookups whose resolver has not answered yet, and the callers waiting for them.
  size_t InFlight() const;
  size_t Waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The lookups of the system's resolver that every caller in the process shares.
std::shared_ptr<SharedHostLookups> SharedSystemHostLookups();

// Runs lookup(host) on a new thread and waits for its answer until deadline. A lookup still
// running then is left to end by itself: it holds its own copies of the host and of the lookup and
// reaches nothing of the caller's. kNotFound also when no thread can be started.
HostLookupResult LookUpHostBefore(const std::string& host,
                                  std::chrono::steady_clock::time_point deadline,
                                  HostLookup lookup = SystemHostLookup);

}  // namespace platform
