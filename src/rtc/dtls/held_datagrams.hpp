// Datagrams kept to be sent a moment later, once the caller has let go of
// its locks: each stays whole and they leave in the order they came. The
// first few live inside the object (the common case, one or two datagrams a
// call, costs no allocation); the rest are copied to the heap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace rtc::dtls {

class HeldDatagrams {
 public:
  // Room inside the object: two full-size packets of the data path.
  static constexpr std::size_t kInlineBytes = 2560;
  static constexpr std::size_t kInlineCount = 4;

  HeldDatagrams() = default;
  HeldDatagrams(const HeldDatagrams&) = delete;
  HeldDatagrams& operator=(const HeldDatagrams&) = delete;

  void add(std::span<const std::byte> datagram) {
    // Once one datagram went to the heap, every later one follows it there:
    // the order stays the order of arrival.
    if (spilled_.empty() && inline_count_ < kInlineCount && datagram.size() <= kInlineBytes - inline_used_) {
      if (!datagram.empty()) {
        std::memcpy(inline_.data() + inline_used_, datagram.data(), datagram.size());
      }
      inline_used_ += datagram.size();
      inline_ends_[inline_count_++] = inline_used_;
      return;
    }
    spilled_.emplace_back(datagram.begin(), datagram.end());
  }

  [[nodiscard]] bool empty() const noexcept { return inline_count_ == 0 && spilled_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return inline_count_ + spilled_.size(); }

  // Calls `send` with each datagram in order, then forgets them all.
  template <typename Send>
  void send_all(Send&& send) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < inline_count_; ++i) {
      send(std::span<const std::byte>(inline_.data() + begin, inline_ends_[i] - begin));
      begin = inline_ends_[i];
    }
    for (const auto& datagram : spilled_) {
      send(std::span<const std::byte>(datagram));
    }
    inline_count_ = 0;
    inline_used_ = 0;
    spilled_.clear();
  }

 private:
  std::array<std::byte, kInlineBytes> inline_;
  std::array<std::size_t, kInlineCount> inline_ends_{};
  std::size_t inline_count_ = 0;
  std::size_t inline_used_ = 0;
  std::vector<std::vector<std::byte>> spilled_;
};

}  // namespace rtc::dtls
