// The client address a trusted reverse proxy names in X-Forwarded-For: the
// rightmost entry that is not itself a trusted proxy (each proxy appends the
// address it got the request from, so the entries left of that one are the
// client's own claims and count for nothing).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "address_table.hpp"
#include "base/result.hpp"

namespace boost::asio::ip {
class address;
}

namespace relay {

// An IPv4 (size 4) or IPv6 (size 16) address's bytes.
struct AddressBytes {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
  [[nodiscard]] std::span<const unsigned char> view() const { return {bytes.data(), size}; }
};

[[nodiscard]] AddressBytes bytes_of(const boost::asio::ip::address& address);

// An address or network from the configuration ("10.0.0.0/8", "::1").
struct Network {
  PrefixKey key{};
  unsigned prefix = 0;
};

[[nodiscard]] base::Result<Network> parse_network(std::string_view text);
[[nodiscard]] bool in_networks(std::span<const unsigned char> address, const std::vector<Network>& networks);

// None when the header names no address past the trusted proxies, or has an
// entry that is not an address on the way there.
[[nodiscard]] std::optional<AddressBytes> forwarded_client(std::string_view header,
                                                           const std::vector<Network>& trusted);

}  // namespace relay
