// The packets one association writes, sent in the order usrsctp wrote them
// by whichever thread is free to.
//
// usrsctp writes packets with the association's lock held, from the
// executor (input), from sending threads and from its timer thread. Sealing
// and sending a packet right there (a system call that, on a veth path, also
// runs the receiver's network stack) kept the executor's input waiting for a
// sending thread, and the other way round. So a write only queues the packet
// (the lock keeps the queue in usrsctp's order), and once the caller is out
// of usrsctp it calls send(): one thread at a time takes everything queued,
// its own packets and those of others, and sends it in order; a thread that
// finds another one sending leaves its packets to it. Sending from two
// threads at once would let a later packet overtake an earlier one, and the
// peer would read the gap as loss.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace rtc::sctp {

class OrderedOutput {
 public:
  // Buffers kept for reuse once their packet has left: more than a burst
  // (usrsctp sends at most kMaxBurst packets a call) is not worth keeping.
  static constexpr std::size_t kSpareLimit = 64;

  // Queues a copy of `packet`.
  void push(std::span<const std::byte> packet) {
    std::lock_guard lock(mutex_);
    std::vector<std::byte> buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    buffer.assign(packet.begin(), packet.end());
    queued_.push_back(std::move(buffer));
  }

  // Sends everything queued, with `send_packet(std::span<const std::byte>)`,
  // unless another thread is sending: then that thread sends it.
  template <typename SendPacket>
  void send(SendPacket&& send_packet) {
    std::vector<std::vector<std::byte>> taken;
    for (;;) {
      if (sending_.exchange(true)) {
        return;  // the sender re-checks the queue after it has finished
      }
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          recycle_locked(taken);
          if (queued_.empty()) {
            break;
          }
          std::swap(taken, queued_);
        }
        for (const auto& packet : taken) {
          send_packet(std::span<const std::byte>(packet));
        }
      }
      sending_.store(false);
      // A packet queued after the last look, by a thread that saw us
      // sending, would otherwise wait for the next write.
      std::lock_guard lock(mutex_);
      if (queued_.empty()) {
        return;
      }
    }
  }

 private:
  void recycle_locked(std::vector<std::vector<std::byte>>& taken) {
    for (auto& buffer : taken) {
      if (spare_.size() < kSpareLimit) {
        spare_.push_back(std::move(buffer));
      }
    }
    taken.clear();
  }

  std::mutex mutex_;                            // guards queued_ and spare_
  std::vector<std::vector<std::byte>> queued_;  // in the order written
  std::vector<std::vector<std::byte>> spare_;
  std::atomic<bool> sending_{false};
};

}  // namespace rtc::sctp
