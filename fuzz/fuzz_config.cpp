// Fuzzes the configuration loader: any bytes as the file's text, through the
// pre-check that keeps toml++ 3.3.0 away from its undefined behaviour, the
// TOML reader and the record's checks, then the record's masked description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config_loading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = grenlow::load_config(text);
  if (config) {
    (void)grenlow::describe_config(*config);
  }
  return 0;
}
