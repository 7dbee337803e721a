#include "dtls/record_filter.hpp"

namespace rtc::dtls {

namespace {

struct RecordView {
  std::size_t size = 0;  // header and body, or what is left of the datagram
  bool short_protected = false;
};

RecordView read_record(std::span<const std::byte> rest, std::size_t protected_overhead) {
  if (rest.size() < kRecordHeaderSize) {
    return {rest.size(), false};
  }
  const auto byte = [&](std::size_t i) { return std::to_integer<std::size_t>(rest[i]); };
  const std::size_t epoch = byte(3) << 8 | byte(4);
  const std::size_t length = byte(11) << 8 | byte(12);
  if (length > rest.size() - kRecordHeaderSize) {
    return {rest.size(), false};
  }
  return {kRecordHeaderSize + length, epoch != 0 && length < protected_overhead};
}

}  // namespace

std::span<const std::byte> without_short_protected_records(std::span<const std::byte> datagram,
                                                           std::size_t protected_overhead,
                                                           std::vector<std::byte>& kept) {
  bool dropped = false;
  for (auto rest = datagram; !rest.empty();) {
    const RecordView record = read_record(rest, protected_overhead);
    if (record.short_protected) {
      dropped = true;
      break;
    }
    rest = rest.subspan(record.size);
  }
  if (!dropped) {
    return datagram;
  }
  kept.clear();
  for (auto rest = datagram; !rest.empty();) {
    const RecordView record = read_record(rest, protected_overhead);
    if (!record.short_protected) {
      kept.insert(kept.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(record.size));
    }
    rest = rest.subspan(record.size);
  }
  return kept;
}

}  // namespace rtc::dtls
