// Small text helpers shared by the SDP reader and writer.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace rtc::sdp {

// Splits on runs of spaces; empty fields are never returned.
[[nodiscard]] inline std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') {
      ++pos;
    }
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ') {
      ++end;
    }
    if (end > pos) {
      fields.push_back(text.substr(pos, end - pos));
    }
    pos = end;
  }
  return fields;
}

// A decimal number made of digits only, within the range of T.
template <class T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) {
    return std::nullopt;
  }
  T value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  return value;
}

[[nodiscard]] inline bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// ice-char = ALPHA / DIGIT / "+" / "/" (RFC 8839 §5.4).
[[nodiscard]] inline bool is_ice_chars(std::string_view text) noexcept {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace rtc::sdp
