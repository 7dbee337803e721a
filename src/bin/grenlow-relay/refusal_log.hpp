// Refusal lines that strangers can cause, rate-limited: per reason at most
// one line per interval, the next one saying how many were left out; request
// paths are cut to a bounded length before they reach the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "pairing.hpp"

namespace relay {

// At most kShownPathBytes of the path, and a mark when it was cut.
[[nodiscard]] std::string shown_path(std::string_view path);
constexpr std::size_t kShownPathBytes = 64;

class RefusalLog {
 public:
  explicit RefusalLog(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

  // The line to write for a refusal of this reason now, or an empty text
  // when it is left out (and counted).
  [[nodiscard]] std::string admit(std::string_view reason, std::string line, Clock::time_point now);

 private:
  struct Reason {
    Clock::time_point logged{};
    std::size_t left_out = 0;
  };
  Clock::duration interval_;
  std::map<std::string, Reason, std::less<>> reasons_;
};

}  // namespace relay
