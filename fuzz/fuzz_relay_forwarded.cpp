// Fuzzes the reading of X-Forwarded-For from a trusted proxy: any bytes as
// the header's value, the first byte choosing the trusted networks.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "forwarded.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::vector<relay::Network> kChoices[] = {
      {},
      {*relay::parse_network("10.0.0.0/8"), *relay::parse_network("::1")},
      {*relay::parse_network("0.0.0.0/0"), *relay::parse_network("2001:db8::/32")},
  };
  const auto& trusted = kChoices[data[0] % 3];
  const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  auto client = relay::forwarded_client(header, trusted);
  if (client && client->size != 4 && client->size != 16) __builtin_trap();
  if (client && relay::in_networks(client->view(), trusted)) __builtin_trap();
  (void)relay::parse_network(header);
  return 0;
}
