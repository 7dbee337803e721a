// The text of an errno value, thread-safe (strerror is not).
#pragma once

#include <string.h>  // NOLINT(modernize-deprecated-headers): GNU strerror_r

#include <string>

namespace base {

[[nodiscard]] inline std::string errno_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in the buffer.
  return ::strerror_r(code, buffer, sizeof(buffer));
}

}  // namespace base
