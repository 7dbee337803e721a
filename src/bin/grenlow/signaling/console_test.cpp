// Offer intake from the console in both modes, from pipes and from files,
// and the answer line.
#include "signaling/console.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.hpp"
#include "lib/encoding.hpp"
#include "signaling/session_description_text.hpp"
#include "test_support/captured_log.hpp"

namespace grenlow {
namespace {

using namespace std::string_view_literals;

enum class Source { Pipe, Socket, File };

std::string source_name(const testing::TestParamInfo<Source>& info) {
  switch (info.param) {
    case Source::Pipe:
      return "Pipe";
    case Source::Socket:
      return "Socket";
    case Source::File:
      return "File";
  }
  return "?";
}

// Writes all of input to fd from a thread of its own, then closes fd; the
// reader must take all but what the pipe or socket buffer holds.
class Feeder {
 public:
  Feeder(base::UniqueFd fd, std::string input)
      : thread_([fd = std::move(fd), input = std::move(input)] {
          std::size_t done = 0;
          while (done < input.size()) {
            const ssize_t wrote = ::send(fd.get(), input.data() + done, input.size() - done, MSG_NOSIGNAL);
            const ssize_t put =
                wrote < 0 && errno == ENOTSOCK ? ::write(fd.get(), input.data() + done, input.size() - done) : wrote;
            if (put <= 0) return;
            done += static_cast<std::size_t>(put);
          }
        }) {}
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() { thread_.join(); }

 private:
  std::thread thread_;
};

// A descriptor positioned at the start of input: the read end of a pipe or
// of a stream socket whose other end has written all and closed, or a
// deleted temporary file.
base::UniqueFd input_of(Source source, std::string_view input) {
  if (source != Source::File) {
    std::array<int, 2> ends{};
    if (source == Source::Pipe) {
      EXPECT_EQ(::pipe(ends.data()), 0);
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    }
    base::UniqueFd reader(ends[0]);
    base::UniqueFd writer(ends[1]);
    EXPECT_LE(input.size(), 65536u);
    EXPECT_EQ(::write(writer.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    return reader;
  }
  std::string path = ::testing::TempDir() + "offer_XXXXXX";
  base::UniqueFd file(::mkstemp(path.data()));
  EXPECT_TRUE(file.valid());
  ::unlink(path.c_str());
  EXPECT_EQ(::write(file.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  return file;
}

std::string rest_of(int fd) {
  std::string rest;
  std::array<char, 4096> buffer{};
  ssize_t got = 0;
  while ((got = ::read(fd, buffer.data(), buffer.size())) > 0)
    rest.append(buffer.data(), static_cast<std::size_t>(got));
  return rest;
}

struct ReadCase {
  std::string name;
  std::string input;
  std::string offer;  // expected text, when read
  std::string error;  // expected error text, when refused
  std::string left_unread;
};

class ConsoleRead : public testing::TestWithParam<Source> {};

TEST_P(ConsoleRead, LineModeTakesTheFirstLineOnly) {
  const ReadCase cases[] = {
      {"LF", "QUJD\n", "QUJD", "", ""},
      {"CR LF", "QUJD\r\n", "QUJD", "", ""},
      {"no final line break", "QUJD", "QUJD", "", ""},
      {"spaces anywhere", "  QU JD= \r\n", "QUJD=", "", ""},
      {"second line left unread", "QUJD\r\nRUZH\n", "QUJD", "", "RUZH\n"},
      {"empty line", "\nQUJD\n", "", "", "QUJD\n"},
      {"empty input", "", "", "", ""},
      {"tab kept for the decoder to refuse", "QU\tJD\n", "QU\tJD", "", ""},
      {"CR alone is no line end", "QU\rJD\nX", "QUJD", "", "X"},
      {"not UTF-8", "QUJD\xe9\n", "", "Cannot read the offer!: stream did not contain valid UTF-8", ""},
      {"not UTF-8 after the first line is never looked at", "QUJD\n\xff\n", "QUJD", "", "\xff\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fd = input_of(GetParam(), c.input);
    auto offer = read_offer_line(fd.get());
    if (c.error.empty()) {
      ASSERT_TRUE(offer) << offer.error().text();
      EXPECT_EQ(*offer, c.offer);
      EXPECT_EQ(rest_of(fd.get()), c.left_unread);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error().text(), c.error);
    }
  }
}

TEST_P(ConsoleRead, MultiLineModeEndsAtAnEmptyLineAfterTextOrAtTheEnd) {
  const ReadCase cases[] = {
      {"LF between pieces", "QUJD\nRUZH\nSUpL\n\n", "QUJDRUZHSUpL", "", ""},
      {"CR LF and spaces at line ends", "QUJD \r\nRUZH  \r\n\r\nnext", "QUJDRUZH", "", "next"},
      {"blank line of spaces ends it", "QUJD\n  \r\nnext\n", "QUJD", "", "next\n"},
      {"empty lines before the text skipped", "\n \r\n\nQUJD\n\nnext", "QUJD", "", "next"},
      {"end of input without an empty line", "QUJD\nRUZH", "QUJDRUZH", "", ""},
      {"one line then end of input", "QUJD\n", "QUJD", "", ""},
      {"empty input", "", "", "", ""},
      {"only empty lines", "\n\r\n \n", "", "", ""},
      {"tab line is text", "QUJD\n\t\n\nnext", "QUJD\t", "", "next"},
      {"not UTF-8", "QUJD\n\xff\n\n", "", "Input not UTF-8: invalid utf-8 sequence of 1 bytes from index 5", ""},
      {"not UTF-8 after the end is never looked at", "QUJD\n\n\xff", "QUJD", "", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fd = input_of(GetParam(), c.input);
    auto offer = read_offer_lines(fd.get());
    if (c.error.empty()) {
      ASSERT_TRUE(offer) << offer.error().text();
      EXPECT_EQ(*offer, c.offer);
      EXPECT_EQ(rest_of(fd.get()), c.left_unread);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error().text(), c.error);
    }
  }
}

TEST_P(ConsoleRead, LongOfferWrappedOverManyLinesIsJoinedExactly) {
  std::string bytes;
  for (int i = 0; i < 30000; ++i) bytes += static_cast<char>(i * 7 % 256);
  const std::string text = osprel::base64_encode(bytes);
  std::string wrapped;
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  const std::string input = wrapped + "\r\n" + "left";
  const auto fd = input_of(GetParam(), input);
  auto offer = read_offer_lines(fd.get());
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(*offer, text);
  EXPECT_EQ(rest_of(fd.get()), "left");

  const auto line_fd = input_of(GetParam(), text + "\n" + "left");
  auto line = read_offer_line(line_fd.get());
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, text);
  EXPECT_EQ(rest_of(line_fd.get()), "left");
}

// Offers are a few KiB; one line (or the lines in multi-line mode) may take
// up to 1 MiB, no more, and is read in blocks.
class ConsoleBound : public testing::TestWithParam<Source> {
 protected:
  // The input on a descriptor; a pipe or socket is fed from a thread, so it
  // may hold more than its buffer.
  base::UniqueFd input(const std::string& text) {
    if (GetParam() == Source::File) return input_of(Source::File, text);
    std::array<int, 2> ends{};
    if (GetParam() == Source::Pipe) {
      EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    }
    feeder_.emplace(base::UniqueFd(ends[1]), text);
    return base::UniqueFd(ends[0]);
  }

  std::optional<Feeder> feeder_;
};

TEST_P(ConsoleBound, LineOfOneMebibyteIsTakenAndNoMore) {
  const std::string fits(kMaxOfferInput - 1, 'A');
  {
    const auto fd = input(fits + "\nleft");
    auto line = read_offer_line(fd.get());
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, fits);
    EXPECT_EQ(rest_of(fd.get()), "left");
    feeder_.reset();
  }
  {
    const auto fd = input(fits + "A\nleft");
    auto line = read_offer_line(fd.get());
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().text(), "Cannot read the offer!: the line exceeds 1 MiB");
    EXPECT_EQ(rest_of(fd.get()), "left");
    feeder_.reset();
  }
}

TEST_P(ConsoleBound, LinesOfMoreThanOneMebibyteTogetherAreRefused) {
  std::string wrapped;
  while (wrapped.size() + 77 <= kMaxOfferInput) wrapped += std::string(76, 'B') + "\n";
  {
    const auto fd = input(wrapped + "\nleft");
    auto offer = read_offer_lines(fd.get());
    ASSERT_TRUE(offer) << offer.error().text();
    EXPECT_EQ(offer->size(), wrapped.size() / 77 * 76);
    EXPECT_EQ(rest_of(fd.get()), "left");
    feeder_.reset();
  }
  {
    const auto fd = input(wrapped + std::string(76, 'B') + "\n\nleft");
    auto offer = read_offer_lines(fd.get());
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().text(), "Cannot read the offer!: the lines exceed 1 MiB");
    feeder_.reset();
  }
}

// /proc/thread-self/io counts this thread's read calls (syscr).
std::optional<long> read_calls() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return std::nullopt;
}

TEST_P(ConsoleBound, ReadsInBlocks) {
  const auto before = read_calls();
  if (!before) GTEST_SKIP() << "no /proc/thread-self/io (task I/O accounting) on this kernel";
  const std::string text(kMaxOfferInput - 1, 'C');
  const auto fd = input(text + "\n");
  auto line = read_offer_line(fd.get());
  const auto after = read_calls();
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(line->size(), text.size());
  EXPECT_LT(*after - *before, 200) << "read calls for a line of 1 MiB";
}

INSTANTIATE_TEST_SUITE_P(Sources, ConsoleBound, testing::Values(Source::Pipe, Source::Socket, Source::File),
                         source_name);

INSTANTIATE_TEST_SUITE_P(Sources, ConsoleRead, testing::Values(Source::Pipe, Source::Socket, Source::File),
                         source_name);

TEST(ConsoleReadErrors, ClosedInputReadsAsEmpty) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  auto line = read_offer_line(fds[0]);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line, "");
  auto lines = read_offer_lines(fds[0]);
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(*lines, "");
}

TEST(ConsoleReadErrors, ReadErrorIsFatalInLineModeAndEndsMultiLineMode) {
  const base::UniqueFd directory(::open(::testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(directory.valid());
  auto line = read_offer_line(directory.get());
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), "Cannot read the offer!: Is a directory (os error 21, EISDIR)");

  const test::CapturedLog log;
  auto lines = read_offer_lines(directory.get());
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(*lines, "");
  EXPECT_THAT(log.records(),
              testing::ElementsAre("warning Reading the offer stopped: Is a directory (os error 21, EISDIR)"));
}

TEST(ConsoleReadErrors, NonBlockingInputIsWaitedFor) {
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe(ends.data()), 0);
  const base::UniqueFd reader(ends[0]);
  base::UniqueFd writer(ends[1]);
  ASSERT_EQ(::fcntl(reader.get(), F_SETFL, O_NONBLOCK), 0);
  std::thread late_writer([&writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)::write(writer.get(), "QU", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)::write(writer.get(), "JD\nnext", 7);
  });
  auto line = read_offer_line(reader.get());
  late_writer.join();
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line, "QUJD");
}

TEST(ConsoleAnswer, OneBase64LineWithASingleLineFeed) {
  std::ostringstream out;
  ASSERT_TRUE(write_answer_line(out, {rtc::RTCSdpType::Answer, "v=0\r\n"}));
  const std::string line = out.str();
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_FALSE(line.ends_with("\r\n"));
  const std::string text = line.substr(0, line.size() - 1);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  auto json = osprel::base64_decode(text);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"type":"answer","sdp":"v=0\r\n"})");
}

TEST(ConsoleAnswer, FailuresAreReported) {
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  auto refused = write_answer_line(broken, {rtc::RTCSdpType::Answer, "v=0\r\n"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), testing::StartsWith("Cannot write the answer: "));

  std::ostringstream out;
  auto not_utf8 = write_answer_line(out, {rtc::RTCSdpType::Answer, "\xc0"});
  ASSERT_FALSE(not_utf8);
  EXPECT_THAT(not_utf8.error().text(), testing::StartsWith("Could not serialize the localDescription to JSON: "));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace grenlow
