// Status lines for a supervisor, written with one write(2) each: shorter than
// PIPE_BUF, so lines from one session never interleave.
#include "signaling/intake_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace grenlow {

std::string_view to_string(IntakeStep step) noexcept {
  switch (step) {
    case IntakeStep::Waiting:
      return "waiting";
    case IntakeStep::Offer:
      return "offer";
  }
  return "unknown";
}

std::optional<int> status_descriptor() {
  const char* text = std::getenv(kStatusFdVariable);
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  int fd = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  // 0 to 2 are the console's streams, never a status channel.
  if (error != std::errc() || end != digits.data() + digits.size() || fd < 3) return std::nullopt;
  if (::fcntl(fd, F_GETFD) < 0) return std::nullopt;
  return fd;
}

void report_intake_step(IntakeStep step) noexcept {
  const auto fd = status_descriptor();
  if (!fd) return;
  std::string line(to_string(step));
  line += '\n';
  ssize_t written = -1;
  do {
    written = ::write(*fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

}  // namespace grenlow
