// Host name lookups with a deadline. The system's resolver (getaddrinfo) cannot be interrupted and
// may wait far longer than a caller can (several servers, each tried with its own time-outs), so
// the lookup runs on a thread of its own that the caller stops waiting for at its deadline.
// Callable from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace platform {

// Looks a host up as a connection to it would (any address family, stream sockets): 0 when the
// name resolves, else a getaddrinfo error (EAI_...). Tests hand in their own.
using HostLookup = std::function<int(const std::string& host)>;
int SystemHostLookup(const std::string& host);

enum class HostLookupResult { kFound, kNotFound, kTimedOut };

// Runs lookup(host) on a new thread and waits for its answer until deadline. A lookup still
// running then is left to end by itself: it holds its own copies of the host and of the lookup and
// reaches nothing of the caller's. kNotFound also when no thread can be started.
HostLookupResult LookUpHostBefore(const std::string& host,
                                  std::chrono::steady_clock::time_point deadline,
                                  HostLookup lookup = SystemHostLookup);

}  // namespace platform
