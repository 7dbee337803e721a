// The local IPv4 addresses the ICE agent gathers host candidates on, from the
// configured listen addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rtc::ice {

struct InterfaceAddress {
  std::string interface;  // "eth0"
  std::string address;    // "192.0.2.7"
  bool loopback = false;
};

// IPv4 addresses of the interfaces that are up, as getifaddrs reports them.
[[nodiscard]] base::Result<std::vector<InterfaceAddress>> list_interface_addresses();

struct LocalAddresses {
  std::vector<std::string> addresses;  // IPv4 literals
  std::uint16_t port = 0;              // 0: an ephemeral port per address
  bool loopback_fallback = false;      // no other address was up
};

// Turns listen addresses ("HOST:PORT") into the addresses to gather on.
// "0.0.0.0:PORT" stands for every up, non-loopback IPv4 address (RFC 8445
// §5.1.1.1 leaves loopback out); when there is none, the loopback addresses
// are used, so peers on the same host still connect. An explicit address is
// used alone, loopback included. Names are resolved to their first IPv4
// address. Every address must be bindable with the port; all listen
// addresses must name the same port (or 0). IPv6 is refused: the stack
// gathers over IPv4 only.
[[nodiscard]] base::Result<LocalAddresses> resolve_local_addresses(const std::vector<std::string>& listen,
                                                                   const std::vector<InterfaceAddress>& interfaces);

}  // namespace rtc::ice
