// The local IPv4 and IPv6 addresses the ICE agent gathers host candidates
// on, from the configured listen addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rtc::ice {

struct InterfaceAddress {
  std::string interface;  // "eth0"
  std::string address;    // "192.0.2.7", "2001:db8::7", "fe80::7%eth0"
  bool loopback = false;
};

// IPv4 and IPv6 addresses of the interfaces that are up, as getifaddrs
// reports them; an IPv6 link-local address carries its interface as zone.
[[nodiscard]] base::Result<std::vector<InterfaceAddress>> list_interface_addresses();

struct LocalAddresses {
  std::vector<std::string> addresses;  // IPv4 and IPv6 literals
  // IPv6 link-local addresses ("fe80::7%eth0"), gathered on only when the
  // peer offers link-local candidates too: a link-local pair works only on
  // one link, and an address of that scope is of no use to any other peer.
  std::vector<std::string> link_local;
  std::uint16_t port = 0;          // 0: an ephemeral port per address
  bool loopback_fallback = false;  // no other address was up

  [[nodiscard]] bool has_family(int version) const;  // 4 or 6, link-local left out
};

// 4 or 6 for an IP literal (an IPv6 one may carry a zone), 0 otherwise.
[[nodiscard]] int ip_version(std::string_view address);
[[nodiscard]] bool is_ipv6_link_local(std::string_view address);

// Turns listen addresses ("HOST:PORT", "[IPV6]:PORT") into the addresses to
// gather on. "0.0.0.0:PORT" stands for every up, non-loopback IPv4 address
// (RFC 8445 §5.1.1.1 leaves loopback out), "[::]:PORT" for every up IPv6
// address of global or unique-local scope, link-local ones kept aside in
// `link_local`. When no address at all is found, the loopback addresses of
// the wildcards' families are used, so peers on the same host still
// connect. An explicit address is used alone, loopback included. Names are
// resolved to their first address, IPv4 before IPv6. An address that cannot
// be bound with the port (an IPv6 address still in duplicate address
// detection, say) is left out; at least one must be bindable. All listen
// addresses must name the same port (or 0).
[[nodiscard]] base::Result<LocalAddresses> resolve_local_addresses(const std::vector<std::string>& listen,
                                                                   const std::vector<InterfaceAddress>& interfaces);

}  // namespace rtc::ice
