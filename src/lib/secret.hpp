// A configuration value that must never reach a log record. It has no
// formatter and no stream operator: logging one fails to compile.
#pragma once

#include <string>
#include <utility>

namespace osprel {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The clear value, for the few places that must use it (HMAC key,
  // Authorization header, TURN credential).
  [[nodiscard]] const std::string& expose() const noexcept { return value_; }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

}  // namespace osprel
