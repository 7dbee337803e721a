// Offer intake and answer output on the console.
#include "signaling/console.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "lib/encoding.hpp"
#include "logging.hpp"
#include "os_error.hpp"
#include "signaling/session_description_text.hpp"

namespace grenlow {
namespace {

constexpr std::size_t kFileChunk = 4096;
constexpr char kLineFeed = '\n';

// Reads lines from a file descriptor without consuming more than it hands
// out: a regular file is read in chunks and the unused rest given back by
// seeking; anything else (pipe, terminal, socket) is read byte by byte.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {
    struct stat status {};
    if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && ::lseek(fd_, 0, SEEK_CUR) >= 0) {
      chunk_ = kFileChunk;
    }
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { give_back(); }

  // Appends the next line, LF included, to line. False at the end of input
  // with nothing appended. A last line without LF is a line.
  base::Result<bool> read_line(std::string& line) {
    bool any = false;
    while (true) {
      if (pending_.empty()) {
        auto got = fill();
        if (!got) return tl::unexpected(got.error());
        if (*got == 0) return any;
      }
      const auto end = std::find(pending_.begin(), pending_.end(), kLineFeed);
      const bool complete = end != pending_.end();
      const auto take = complete ? end + 1 : pending_.end();
      line.append(pending_.begin(), take);
      pending_.erase(pending_.begin(), take);
      any = true;
      if (complete) return true;
    }
  }

  // Puts what was read but not handed out back into the file.
  void give_back() noexcept {
    if (!pending_.empty()) {
      (void)::lseek(fd_, -static_cast<off_t>(pending_.size()), SEEK_CUR);
      pending_.clear();
    }
  }

 private:
  // Bytes read into pending_; 0 at the end of input. An interrupted read is
  // retried, a non-blocking descriptor is waited on, and a closed one
  // (EBADF: no standard input at all) reads as the end of input.
  base::Result<std::size_t> fill() {
    const std::size_t kept = pending_.size();
    pending_.resize(kept + chunk_);
    while (true) {
      const ssize_t got = ::read(fd_, pending_.data() + kept, chunk_);
      const int error = errno;
      if (got >= 0) {
        pending_.resize(kept + static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
      }
      if (error == EINTR) continue;
      pending_.resize(kept);
      if (error == EBADF) return 0;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) {
          pending_.resize(kept + chunk_);
          continue;
        }
        return tl::unexpected(last_os_error());
      }
      return tl::unexpected(os_error(error));
    }
  }

  int fd_;
  std::size_t chunk_ = 1;
  std::string pending_;
};

bool is_blank(std::string_view line) noexcept {
  return line.find_first_not_of(" \r\n") == std::string_view::npos;
}

}  // namespace

std::string clean_offer_text(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (const char c : raw) {
    if (c != '\n' && c != '\r' && c != ' ') text += c;
  }
  return text;
}

base::Result<std::string> read_offer_line(int fd) {
  std::string line;
  LineReader reader(fd);
  auto got = reader.read_line(line);
  if (!got) return base::fail(kCannotReadOfferText, got.error());
  if (!osprel::check_utf8(line)) {
    return base::fail(kCannotReadOfferText, base::Error("stream did not contain valid UTF-8"));
  }
  return clean_offer_text(line);
}

base::Result<std::string> read_offer_lines(int fd) {
  std::string raw;
  LineReader reader(fd);
  bool have_text = false;
  while (true) {
    std::string line;
    auto got = reader.read_line(line);
    if (!got) {
      // The text read so far is the offer; say why it ends here.
      log().warn("Reading the offer stopped: {}", got.error().text());
      break;
    }
    if (!*got) break;
    raw += line;
    if (!is_blank(line)) {
      have_text = true;
    } else if (have_text) {
      break;
    }
  }
  if (auto utf8 = osprel::check_utf8(raw); !utf8) return base::fail(kInputNotUtf8Text, utf8.error());
  return clean_offer_text(raw);
}

base::Result<std::string> read_console_offer(const osprel::ConnectionConfig& config) {
  if (config.ConHost.value_or(false)) return read_offer_lines(STDIN_FILENO);
  return read_offer_line(STDIN_FILENO);
}

base::Status write_answer_line(std::ostream& out, const rtc::RTCSessionDescription& description) {
  auto text = encode_session_description(description);
  if (!text) return tl::unexpected(text.error());
  out << *text << '\n';
  out.flush();
  if (!out) return base::fail("Cannot write the answer", base::Error("standard output refused it"));
  return {};
}

base::Status print_console_answer(const rtc::RTCSessionDescription& description) {
  return write_answer_line(std::cout, description);
}

}  // namespace grenlow
