// Offer intake and answer output on the console.
#include "signaling/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>

#include "base/unique_fd.hpp"
#include "lib/encoding.hpp"
#include "logging.hpp"
#include "os_error.hpp"
#include "signaling/session_description_text.hpp"

namespace grenlow {
namespace {

constexpr std::size_t kBlock = std::size_t{64} * 1024;
constexpr char kLineFeed = '\n';

// Reads lines from a file descriptor in blocks without consuming more than
// it hands out:
// - a regular file: blocks, and the unused rest given back by seeking;
// - a pipe or FIFO: tee(2) copies what is waiting into a pipe of our own,
//   where it is looked at; then exactly the bytes up to the line feed are
//   read from the input;
// - a stream socket: the same with recv(MSG_PEEK);
// - anything else (a terminal, a device): blocks as they come. A terminal
//   in its usual canonical mode hands out at most one line per read.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return;
    if (S_ISREG(status.st_mode) && ::lseek(fd_, 0, SEEK_CUR) >= 0) {
      kind_ = Kind::File;
    } else if (S_ISFIFO(status.st_mode)) {
      std::array<int, 2> ends{};
      if (::pipe2(ends.data(), O_CLOEXEC) == 0) {
        peek_out_.reset(ends[0]);
        peek_in_.reset(ends[1]);
        kind_ = Kind::Pipe;
      } else {
        kind_ = Kind::ByteByByte;
      }
    } else if (S_ISSOCK(status.st_mode)) {
      int type = 0;
      socklen_t length = sizeof(type);
      if (::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
        kind_ = Kind::Socket;
      }
    }
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { give_back(); }

  // Appends the next line, LF included, to line. False at the end of input
  // with nothing appended. A last line without LF is a line. Stops once line
  // is longer than max_size, without its LF: the caller tells by the size.
  base::Result<bool> read_line(std::string& line, std::size_t max_size) {
    bool any = false;
    while (line.size() <= max_size) {
      if (handed_out_ == pending_.size()) {
        pending_.clear();
        handed_out_ = 0;
        auto got = fill(std::min(kBlock, max_size + 1 - line.size()));
        if (!got) return tl::unexpected(got.error());
        if (*got == 0) return any;
      }
      const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(handed_out_);
      const auto end = std::find(begin, pending_.end(), kLineFeed);
      const bool complete = end != pending_.end();
      const auto take = complete ? end + 1 : pending_.end();
      line.append(begin, take);
      handed_out_ = static_cast<std::size_t>(take - pending_.begin());
      any = true;
      if (complete) return true;
    }
    return true;
  }

  // Puts what was read but not handed out back into the file.
  void give_back() noexcept {
    if (kind_ == Kind::File && handed_out_ < pending_.size()) {
      (void)::lseek(fd_, -static_cast<off_t>(pending_.size() - handed_out_), SEEK_CUR);
    }
    pending_.clear();
    handed_out_ = 0;
  }

 private:
  enum class Kind { File, Pipe, Socket, ByteByByte, Blocks };

  // Up to wanted bytes into the empty pending_ (from a pipe or socket never
  // past a line feed); 0 at the end of input. An interrupted call is retried, a
  // non-blocking descriptor is waited on, and a closed one (EBADF: no
  // standard input at all) reads as the end of input.
  base::Result<std::size_t> fill(std::size_t wanted) {
    while (true) {
      ssize_t got = -1;
      if (kind_ == Kind::Pipe || kind_ == Kind::Socket) {
        got = static_cast<ssize_t>(peeked_.size() - seen_taken_);
        if (got == 0) {
          seen_taken_ = 0;
          got = kind_ == Kind::Pipe ? peek_pipe(kBlock) : peek_socket(kBlock);
        }
        if (got < 0 && errno == EINVAL && kind_ == Kind::Pipe) {
          kind_ = Kind::ByteByByte;  // a pipe tee cannot read after all
          continue;
        }
        if (got > 0) got = take_peeked_line(wanted);
      } else {
        got = append_read(kind_ == Kind::ByteByByte ? 1 : wanted);
      }
      const int error = errno;
      if (got >= 0) return static_cast<std::size_t>(got);
      if (error == EINTR) continue;
      if (error == EBADF) return 0;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        return tl::unexpected(last_os_error());
      }
      return tl::unexpected(os_error(error));
    }
  }

  // One read of up to count bytes onto pending_.
  ssize_t append_read(std::size_t count) {
    const std::size_t kept = pending_.size();
    pending_.resize(kept + count);
    const ssize_t got = ::read(fd_, pending_.data() + kept, count);
    pending_.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return got;
  }

  // What waits in the input pipe, up to wanted bytes, into peeked_: tee
  // (which waits while the pipe is empty) copies it into our own pipe
  // without taking it from the input, and it is read back from there.
  ssize_t peek_pipe(std::size_t wanted) {
    const ssize_t copied = ::tee(fd_, peek_in_.get(), wanted, 0);
    if (copied <= 0) return copied;
    peeked_.resize(static_cast<std::size_t>(copied));
    std::size_t have = 0;
    while (have < peeked_.size()) {
      const ssize_t got = ::read(peek_out_.get(), peeked_.data() + have, peeked_.size() - have);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return -1;
      }
      have += static_cast<std::size_t>(got);
    }
    return copied;
  }

  ssize_t peek_socket(std::size_t wanted) {
    peeked_.resize(wanted);
    const ssize_t got = ::recv(fd_, peeked_.data(), wanted, MSG_PEEK);
    peeked_.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return got;
  }

  // Takes from the input the peeked bytes up to and including the first line
  // feed (all of them without one), at most wanted; they are waiting, so
  // reads return them. The peeked bytes after them still come next.
  ssize_t take_peeked_line(std::size_t wanted) {
    const auto first = peeked_.begin() + static_cast<std::ptrdiff_t>(seen_taken_);
    const auto last = first + static_cast<std::ptrdiff_t>(std::min(wanted, peeked_.size() - seen_taken_));
    const auto end = std::find(first, last, kLineFeed);
    const std::size_t count = static_cast<std::size_t>(end - first) + (end == last ? 0 : 1);
    while (pending_.size() < count) {
      const ssize_t got = append_read(count - pending_.size());
      if (got == 0) break;
      if (got < 0 && errno != EINTR) return -1;
    }
    seen_taken_ += pending_.size();
    return static_cast<ssize_t>(pending_.size());
  }

  int fd_;
  Kind kind_ = Kind::Blocks;
  base::UniqueFd peek_out_;  // our pipe's ends, for a pipe input
  base::UniqueFd peek_in_;
  std::string peeked_;  // seen, and taken from the input up to seen_taken_
  std::size_t seen_taken_ = 0;
  std::string pending_;  // taken from the input, handed out up to handed_out_
  std::size_t handed_out_ = 0;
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
  auto got = reader.read_line(line, kMaxOfferInput);
  if (!got) return base::fail(kCannotReadOfferText, got.error());
  if (line.size() > kMaxOfferInput) return base::fail(kCannotReadOfferText, base::Error("the line exceeds 1 MiB"));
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
    auto got = reader.read_line(line, kMaxOfferInput - raw.size());
    if (line.size() > kMaxOfferInput - raw.size()) {
      return base::fail(kCannotReadOfferText, base::Error("the lines exceed 1 MiB"));
    }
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
