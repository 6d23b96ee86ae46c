// First IPv4 name server from the resolver's configuration; see DnsServer.h.
#include "platform/sysinfo/DnsServer.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

namespace platform {

std::string FirstDnsServer(const std::string& resolvPath) {
  std::ifstream file(resolvPath);
  std::string line;
  while (std::getline(file, line)) {
    // As the resolver reads it: the keyword opens the line; "#" and ";" lines are comments.
    std::istringstream fields(line);
    std::string keyword, address;
    if (line.rfind("nameserver", 0) != 0 || !(fields >> keyword >> address)) continue;
    if (keyword != "nameserver") continue;
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) == 1) return address;
  }
  return {};
}

}  // namespace platform
