// DCEP messages against golden bytes, both ways, and malformed input.
#include "dcep/dcep_message.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace rtc::dcep {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) {
    out.push_back(static_cast<std::byte>(v));
  }
  return out;
}

struct GoldenCase {
  const char* name;
  OpenMessage message;
  std::vector<std::byte> wire;
};

std::vector<GoldenCase> golden_cases() {
  return {
      // The tool's own channel: unordered, no retransmission, priority 256.
      {"tool_channel",
       {ChannelType::PartialReliableRexmitUnordered, 256, 0, "data", "raw"},
       bytes({0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 'd', 'a', 't', 'a', 'r', 'a',
              'w'})},
      {"reliable_ordered_empty_names",
       {ChannelType::Reliable, 256, 0, "", ""},
       bytes({0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"reliable_unordered",
       {ChannelType::ReliableUnordered, 512, 0, "x", ""},
       bytes({0x03, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 'x'})},
      // The 32-bit reliability parameter in network order (janus#3654 read
      // it as 16 bits).
      {"rexmit_large_parameter",
       {ChannelType::PartialReliableRexmit, 128, 0x00012345, "ab", "c"},
       bytes({0x03, 0x01, 0x00, 0x80, 0x00, 0x01, 0x23, 0x45, 0x00, 0x02, 0x00, 0x01, 'a', 'b', 'c'})},
      {"timed_unordered",
       {ChannelType::PartialReliableTimedUnordered, 1024, 1500, "t", "p"},
       bytes({0x03, 0x82, 0x04, 0x00, 0x00, 0x00, 0x05, 0xdc, 0x00, 0x01, 0x00, 0x01, 't', 'p'})},
      {"timed_ordered_utf8_label",
       {ChannelType::PartialReliableTimed, 256, 0xffffffff, "\xc3\xa9", ""},
       bytes({0x03, 0x02, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x02, 0x00, 0x00, 0xc3, 0xa9})},
  };
}

class DcepGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(DcepGolden, EncodesToTheGoldenBytes) {
  auto encoded = encode_open(GetParam().message);
  ASSERT_TRUE(encoded) << encoded.error().text();
  EXPECT_EQ(*encoded, GetParam().wire);
}

TEST_P(DcepGolden, DecodesFromTheGoldenBytes) {
  auto decoded = decode_open(GetParam().wire);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, GetParam().message);
  auto type = message_type(GetParam().wire);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, MessageType::Open);
}

INSTANTIATE_TEST_SUITE_P(Open, DcepGolden, testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DcepAck, WeSendTheSingleTypeByte) {
  EXPECT_EQ(encode_ack(), bytes({0x02}));
}

// pion pads its ACK to four bytes; whatever follows the type byte is ignored.
TEST(DcepAck, AnyMessageStartingWithTheAckTypeIsAnAck) {
  const std::vector<std::byte> acks[] = {bytes({0x02}), bytes({0x02, 0x00, 0x00, 0x00}), bytes({0x02, 0x00})};
  for (const auto& ack : acks) {
    SCOPED_TRACE(ack.size());
    EXPECT_TRUE(decode_ack(ack));
    auto type = message_type(ack);
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, MessageType::Ack);
  }
}

// Bytes after the label and protocol are padding, not part of either.
TEST(DcepOpen, TrailingBytesAreIgnored) {
  auto wire = bytes({0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                     0x03, 'd',  'a',  't',  'a',  'r',  'a',  'w',  0x00, 0x00, 0x00});
  auto decoded = decode_open(wire);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->label, "data");
  EXPECT_EQ(decoded->protocol, "raw");
  auto empty_names = decode_open(bytes({0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(empty_names) << empty_names.error().text();
  EXPECT_EQ(empty_names->label, "");
  EXPECT_EQ(empty_names->protocol, "");
}

struct MalformedCase {
  const char* name;
  std::vector<std::byte> wire;
  const char* error_part;
};

class DcepMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(DcepMalformed, OpenIsRefusedWithAReason) {
  auto decoded = decode_open(GetParam().wire);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().text().find(GetParam().error_part), std::string::npos) << decoded.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Open, DcepMalformed,
    testing::Values(
        MalformedCase{"empty", {}, "shorter"},
        MalformedCase{"short_header", bytes({0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}),
                      "shorter"},
        MalformedCase{"label_cut",
                      bytes({0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 'd', 'a', 't', 'a',
                             'r', 'a'}),
                      "length"},
        MalformedCase{"protocol_past_the_end",
                      bytes({0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 'd', 'a', 't', 'a',
                             'r', 'a', 'w'}),
                      "length"},
        MalformedCase{"lengths_overflow",
                      bytes({0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}), "length"},
        MalformedCase{"unknown_channel_type",
                      bytes({0x03, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), "channel type"},
        MalformedCase{"ack_type", bytes({0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
                      "not a DCEP OPEN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DcepMalformed, OtherMessagesAreRefused) {
  EXPECT_FALSE(message_type({}));
  EXPECT_FALSE(message_type(bytes({0x04})));
  EXPECT_FALSE(decode_ack({}));
  EXPECT_FALSE(decode_ack(bytes({0x03})));
}

TEST(DcepLimits, LabelOrProtocolOver65535BytesIsRefused) {
  OpenMessage message;
  message.label.assign(65535, 'l');
  EXPECT_TRUE(encode_open(message));
  message.label.push_back('l');
  EXPECT_FALSE(encode_open(message));
  message.label.clear();
  message.protocol.assign(65536, 'p');
  EXPECT_FALSE(encode_open(message));
}

TEST(DcepChannelType, FlagsByType) {
  struct Row {
    ChannelType type;
    bool unordered, rexmit, timed;
  };
  const Row rows[] = {
      {ChannelType::Reliable, false, false, false},
      {ChannelType::ReliableUnordered, true, false, false},
      {ChannelType::PartialReliableRexmit, false, true, false},
      {ChannelType::PartialReliableRexmitUnordered, true, true, false},
      {ChannelType::PartialReliableTimed, false, false, true},
      {ChannelType::PartialReliableTimedUnordered, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.type));
    EXPECT_EQ(is_unordered(row.type), row.unordered);
    EXPECT_EQ(is_rexmit(row.type), row.rexmit);
    EXPECT_EQ(is_timed(row.type), row.timed);
  }
}

}  // namespace
}  // namespace rtc::dcep
