// The system's first DNS server, as the host reports it with its network statistics. Backend:
// the resolver's configuration file (/etc/resolv.conf; tests hand it fixture files). Stateless.
#pragma once

#include <string>

namespace platform {

inline constexpr char kResolvConfPath[] = "/etc/resolv.conf";

// The first "nameserver" entry that is a dotted IPv4 address, or an empty string when there is
// none or the file cannot be read. IPv6 entries are passed over: the report carries IPv4 text.
std::string FirstDnsServer(const std::string& resolvPath = kResolvConfPath);

}  // namespace platform
