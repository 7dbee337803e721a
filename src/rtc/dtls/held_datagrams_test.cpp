// Held datagrams leave whole and in order, whether they fit inside the
// object or not, and the holder is empty and reusable afterwards.
#include "dtls/held_datagrams.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rtc::dtls {
namespace {

std::vector<std::byte> datagram_of(std::size_t size, unsigned seed) {
  std::vector<std::byte> datagram(size);
  for (std::size_t i = 0; i < size; ++i) {
    datagram[i] = static_cast<std::byte>((i * 31 + seed) & 0xff);
  }
  return datagram;
}

TEST(HeldDatagrams, LeaveWholeAndInOrder) {
  const std::vector<std::vector<std::size_t>> cases = {
      {1265},                                // one record of a full packet
      {1265, 1265, 30},                      // the third no longer fits inside: it and any later go to the heap
      {10, 10, 10, 10, 10, 10},              // more than fit by count
      {0, 5, 0},                             // empty datagrams stay datagrams
      {HeldDatagrams::kInlineBytes + 1, 7},  // too big for inside: the small one after it must not overtake it
  };
  HeldDatagrams held;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::vector<std::vector<std::byte>> expected;
    for (std::size_t i = 0; i < cases[c].size(); ++i) {
      expected.push_back(datagram_of(cases[c][i], static_cast<unsigned>(c * 10 + i)));
      held.add(expected.back());
    }
    EXPECT_EQ(held.size(), expected.size()) << "case " << c;
    std::vector<std::vector<std::byte>> sent;
    held.send_all([&](std::span<const std::byte> datagram) { sent.emplace_back(datagram.begin(), datagram.end()); });
    EXPECT_EQ(sent, expected) << "case " << c;
    EXPECT_TRUE(held.empty()) << "case " << c;
  }
}

}  // namespace
}  // namespace rtc::dtls
