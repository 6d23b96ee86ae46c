// Host name lookup for the probes that report where the publish server lies. Safe from any thread:
// getaddrinfo keeps no shared state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform {

// The host's first IPv4 address in dotted form, or nothing when it has none or the lookup has not
// answered within the deadline (the lookup then finishes on its own thread and is dropped).
std::optional<std::string> ResolveFirstIPv4(const std::string& host,
                                            std::chrono::milliseconds deadline);

}  // namespace platform
