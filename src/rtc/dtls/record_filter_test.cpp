// Which records of a datagram reach OpenSSL: short protected ones are taken
// out, everything else is passed on byte for byte.
#include "dtls/record_filter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace rtc::dtls {
namespace {

using Bytes = std::vector<std::byte>;

constexpr std::size_t kOverhead = 24;

Bytes record(std::uint16_t epoch, std::size_t body_size, std::uint8_t fill) {
  Bytes out{std::byte{23}, std::byte{0xfe}, std::byte{0xfd}, static_cast<std::byte>(epoch >> 8),
            static_cast<std::byte>(epoch & 0xff)};
  out.resize(kRecordHeaderSize - 2, std::byte{0x07});  // sequence number
  out.push_back(static_cast<std::byte>(body_size >> 8));
  out.push_back(static_cast<std::byte>(body_size & 0xff));
  out.resize(out.size() + body_size, std::byte{fill});
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

struct FilterCase {
  const char* name;
  Bytes datagram;
  Bytes expected;
};

class RecordFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(RecordFilter, KeepsExactlyTheRecordsThatCanAuthenticate) {
  const FilterCase& c = GetParam();
  Bytes kept{std::byte{0xee}};  // stale contents must not leak into the result
  const auto result = without_short_protected_records(c.datagram, kOverhead, kept);
  EXPECT_EQ(Bytes(result.begin(), result.end()), c.expected);
  if (c.datagram == c.expected) {
    EXPECT_EQ(result.data(), c.datagram.data()) << "nothing dropped, nothing copied";
  }
}

const Bytes kShort = record(1, kOverhead - 1, 0x11);
const Bytes kFull = record(1, kOverhead, 0x22);
const Bytes kLong = record(1, 100, 0x33);
const Bytes kCleartext = record(0, 1, 0x44);
const Bytes kCutHeader(kRecordHeaderSize - 3, std::byte{0x17});
const Bytes kOverrun = [] {
  Bytes r = record(1, 60, 0x55);
  r.resize(kRecordHeaderSize + 5);
  return r;
}();

INSTANTIATE_TEST_SUITE_P(
    Datagrams, RecordFilter,
    testing::Values(FilterCase{"empty", {}, {}}, FilterCase{"one_full_record", kFull, kFull},
                    FilterCase{"short_cleartext_record", kCleartext, kCleartext},
                    FilterCase{"only_a_short_record", kShort, {}},
                    FilterCase{"short_before_long", join({kShort, kLong}), kLong},
                    FilterCase{"short_between", join({kLong, kShort, kFull}), join({kLong, kFull})},
                    FilterCase{"two_short_around_cleartext", join({kShort, kCleartext, kShort}), kCleartext},
                    FilterCase{"cut_header_after_short", join({kShort, kCutHeader}), kCutHeader},
                    FilterCase{"overrun_after_short", join({kShort, kOverrun}), kOverrun},
                    FilterCase{"overrun_hides_nothing", join({kOverrun}), kOverrun}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtc::dtls
