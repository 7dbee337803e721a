// A datagram link between two endpoints in one process, for layer tests and
// measurements: seeded random loss, optional latency and a rate limit with a
// bounded queue (tail drop), and a switch that cuts the link. Datagrams are
// delivered on the executor thread; send may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace boost::asio {
class io_context;
}

namespace rtc::test {

struct PipeOptions {
  double loss_percent = 0.0;
  // Datagrams delivered with one byte flipped.
  double corrupt_percent = 0.0;
  std::uint32_t seed = 1;
  std::chrono::microseconds latency{0};
  // 0: unlimited. Otherwise datagrams leave at this rate and wait in a queue
  // that holds at most queue_limit of transmission time.
  std::uint64_t rate_bits_per_second = 0;
  std::chrono::microseconds queue_limit{50'000};
};

enum class Side { A, B };

struct PipeStats {
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
  std::uint64_t delivered = 0;
  std::size_t largest = 0;  // largest datagram sent
};

class MemoryPipe {
 public:
  using Receiver = std::function<void(std::span<const std::byte>)>;

  MemoryPipe() = default;
  MemoryPipe(const MemoryPipe&) = delete;
  MemoryPipe& operator=(const MemoryPipe&) = delete;
  virtual ~MemoryPipe() = default;

  [[nodiscard]] static std::shared_ptr<MemoryPipe> create(boost::asio::io_context& executor, PipeOptions options);

  // The receiver of datagrams that arrive at `side`.
  virtual void set_receiver(Side side, Receiver receiver) = 0;
  // Sends a datagram from `from` to the other side. Any thread.
  virtual void send(Side from, std::span<const std::byte> datagram) = 0;
  // While cut, every datagram is lost (a peer that vanished).
  virtual void set_cut(bool cut) = 0;
  virtual void set_loss_percent(double percent) = 0;
  virtual void set_corrupt_percent(double percent) = 0;
  [[nodiscard]] virtual PipeStats stats(Side from) const = 0;
};

}  // namespace rtc::test
