// Results and errors as values: every fallible operation returns Result<T>.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace base {

// An error carries the text shown to the operator. Wrapping adds a fixed
// context in front, so a fatal report reads "fixed text: cause".
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  // "context: cause", or just the context when the cause is empty.
  [[nodiscard]] static Error wrap(std::string_view context, const Error& cause) {
    std::string text(context);
    if (!cause.text().empty()) {
      text += ": ";
      text += cause.text();
    }
    return Error(std::move(text));
  }

 private:
  std::string text_;
};

template <class T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

[[nodiscard]] inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}

[[nodiscard]] inline tl::unexpected<Error> fail(std::string_view context, const Error& cause) {
  return tl::unexpected<Error>(Error::wrap(context, cause));
}

}  // namespace base
