// errno texts for the stack's error values, through the thread-safe GNU
// strerror_r.
#pragma once

#include <cstring>
#include <string>

namespace rtc::ice {

[[nodiscard]] inline std::string errno_text(int code) {
  char buffer[256] = {};
  // GNU strerror_r: the returned pointer is the text, maybe not in buffer.
  return strerror_r(code, buffer, sizeof(buffer));
}

}  // namespace rtc::ice
