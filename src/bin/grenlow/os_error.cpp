// errno texts through strerror_r and strerrorname_np (both thread-safe).
#include "os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace grenlow {

base::Error os_error(int code) {
  char buffer[256] = {};
  // GNU strerror_r: the returned pointer is the text, maybe not in buffer.
  const char* text = strerror_r(code, buffer, sizeof(buffer));
  const char* name = strerrorname_np(code);
  if (name == nullptr) {
    return base::Error(fmt::format("{} (os error {})", text, code));
  }
  return base::Error(fmt::format("{} (os error {}, {})", text, code, name));
}

base::Error last_os_error() {
  return os_error(errno);
}

}  // namespace grenlow
