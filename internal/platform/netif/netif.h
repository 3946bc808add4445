// The machine's network interfaces, as far as a server needs them: the
// addresses other machines can reach it at.
#pragma once

#include <string>
#include <vector>

namespace vorn::platform::netif {

// The IPv4 addresses of the interfaces that are up, loopback excluded, in
// the order the system lists them ("192.168.1.20"). Empty when there are
// none or the system cannot list them.
std::vector<std::string> LanAddresses();

}  // namespace vorn::platform::netif
