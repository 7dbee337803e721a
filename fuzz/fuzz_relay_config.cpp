// Fuzzes the relay's configuration reader: any bytes as the file's text,
// through the shared TOML pre-check, toml++ and every key's checks, then the
// figures derived from a configuration that passed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "descriptors.hpp"
#include "relay_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = relay::parse_relay_config(text);
  if (config) {
    (void)relay::offerer_connections(*config);
    (void)relay::check_descriptors(*config, 1024);
  }
  return 0;
}
