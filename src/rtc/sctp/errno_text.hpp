// The text of an errno value, thread-safe (strerror is not).
#pragma once

#include <string.h>

#include <array>
#include <string>

namespace rtc::sctp {

[[nodiscard]] inline std::string errno_text(int error) {
  std::array<char, 256> buffer{};
  // GNU strerror_r: returns the text, in `buffer` or in static storage.
  return ::strerror_r(error, buffer.data(), buffer.size());
}

}  // namespace rtc::sctp
