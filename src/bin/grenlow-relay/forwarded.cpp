// X-Forwarded-For from trusted proxies, and the networks that name them.
#include "forwarded.hpp"

#include <charconv>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace relay {

AddressBytes bytes_of(const boost::asio::ip::address& address) {
  AddressBytes out;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
    out.size = 4;
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
    out.size = 16;
  }
  return out;
}

namespace {

[[nodiscard]] std::optional<AddressBytes> address_of(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return bytes_of(address);
}

[[nodiscard]] std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

base::Result<Network> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  auto address = address_of(text.substr(0, slash));
  if (!address) return base::fail("expected an IP address or network (\"10.0.0.0/8\", \"::1\")");
  const unsigned widest = address->size == 4 ? 32 : 128;
  unsigned prefix = widest;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || prefix > widest) {
      return base::fail("expected a prefix length from 0 to " + std::to_string(widest));
    }
  }
  return Network{prefix_key(address->view(), prefix, prefix), prefix};
}

bool in_networks(std::span<const unsigned char> address, const std::vector<Network>& networks) {
  for (const Network& network : networks) {
    if (prefix_key(address, network.prefix, network.prefix) == network.key) return true;
  }
  return false;
}

std::optional<AddressBytes> forwarded_client(std::string_view header, const std::vector<Network>& trusted) {
  while (!header.empty()) {
    const auto comma = header.rfind(',');
    const std::string_view entry = trimmed(comma == std::string_view::npos ? header : header.substr(comma + 1));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(0, comma);
    auto address = address_of(entry);
    if (!address) return std::nullopt;
    if (!in_networks(address->view(), trusted)) return address;
  }
  return std::nullopt;
}

}  // namespace relay
