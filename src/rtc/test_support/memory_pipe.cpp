// A datagram link between two endpoints in one process.
#include "test_support/memory_pipe.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

namespace rtc::test {

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

struct InFlight {
  Clock::time_point deliver_at;
  std::vector<std::byte> data;
};

class MemoryPipeImpl final : public MemoryPipe, public std::enable_shared_from_this<MemoryPipeImpl> {
 public:
  MemoryPipeImpl(net::io_context& executor, PipeOptions options)
      : executor_(executor),
        options_(options),
        random_(options.seed),
        directions_{Direction(executor), Direction(executor)} {}

  void set_receiver(Side side, Receiver receiver) override {
    std::lock_guard lock(mutex_);
    // Datagrams sent from the other side arrive here.
    directions_[index(other(side))].receiver = std::make_shared<Receiver>(std::move(receiver));
  }

  void send(Side from, std::span<const std::byte> datagram) override {
    std::unique_lock lock(mutex_);
    Direction& d = directions_[index(from)];
    d.stats.sent++;
    d.stats.largest = std::max(d.stats.largest, datagram.size());
    if (cut_ || (options_.loss_percent > 0 && loss_(random_) < options_.loss_percent)) {
      d.stats.lost++;
      return;
    }
    const auto now = Clock::now();
    auto deliver_at = now;
    if (options_.rate_bits_per_second > 0) {
      const auto depart = std::max(now, d.next_free);
      if (depart - now > options_.queue_limit) {
        d.stats.lost++;
        return;
      }
      const auto transmission =
          std::chrono::nanoseconds(datagram.size() * 8 * 1'000'000'000ULL / options_.rate_bits_per_second);
      d.next_free = depart + transmission;
      deliver_at = d.next_free;
    }
    deliver_at += options_.latency;
    std::vector<std::byte> copy(datagram.begin(), datagram.end());
    if (options_.corrupt_percent > 0 && !copy.empty() && loss_(random_) < options_.corrupt_percent) {
      std::uniform_int_distribution<std::size_t> where(0, copy.size() - 1);
      copy[where(random_)] ^= std::byte{0x5a};
    }
    if (deliver_at <= now) {
      auto receiver = d.receiver;
      d.stats.delivered++;
      lock.unlock();
      net::post(executor_, [weak = weak_from_this(), receiver, data = std::move(copy)] {
        if (auto self = weak.lock(); self && receiver && *receiver) {
          (*receiver)(data);
        }
      });
      return;
    }
    d.queue.push_back({deliver_at, std::move(copy)});
    if (!d.timer_armed) {
      d.timer_armed = true;
      arm(index(from), deliver_at);
    }
  }

  void set_cut(bool cut) override {
    std::lock_guard lock(mutex_);
    cut_ = cut;
  }

  void set_loss_percent(double percent) override {
    std::lock_guard lock(mutex_);
    options_.loss_percent = percent;
  }

  void set_corrupt_percent(double percent) override {
    std::lock_guard lock(mutex_);
    options_.corrupt_percent = percent;
  }

  [[nodiscard]] PipeStats stats(Side from) const override {
    std::lock_guard lock(mutex_);
    return directions_[index(from)].stats;
  }

 private:
  struct Direction {
    explicit Direction(net::io_context& executor) : timer(executor) {}
    std::shared_ptr<Receiver> receiver;
    std::deque<InFlight> queue;
    Clock::time_point next_free{};
    net::steady_timer timer;
    bool timer_armed = false;
    PipeStats stats;
  };

  static std::size_t index(Side side) { return side == Side::A ? 0 : 1; }
  static Side other(Side side) { return side == Side::A ? Side::B : Side::A; }

  // Called with the lock held.
  void arm(std::size_t direction, Clock::time_point at) {
    Direction& d = directions_[direction];
    d.timer.expires_at(at);
    d.timer.async_wait([weak = weak_from_this(), direction](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) {
        self->deliver_due(direction);
      }
    });
  }

  void deliver_due(std::size_t direction) {
    std::vector<std::vector<std::byte>> due;
    std::shared_ptr<Receiver> receiver;
    {
      std::lock_guard lock(mutex_);
      Direction& d = directions_[direction];
      const auto now = Clock::now();
      while (!d.queue.empty() && d.queue.front().deliver_at <= now) {
        due.push_back(std::move(d.queue.front().data));
        d.queue.pop_front();
      }
      d.stats.delivered += due.size();
      receiver = d.receiver;
      if (d.queue.empty()) {
        d.timer_armed = false;
      } else {
        arm(direction, d.queue.front().deliver_at);
      }
    }
    if (receiver && *receiver) {
      for (const auto& data : due) {
        (*receiver)(data);
      }
    }
  }

  net::io_context& executor_;
  mutable std::mutex mutex_;
  PipeOptions options_;
  std::mt19937 random_;
  std::uniform_real_distribution<double> loss_{0.0, 100.0};
  bool cut_ = false;
  Direction directions_[2];
};

}  // namespace

std::shared_ptr<MemoryPipe> MemoryPipe::create(net::io_context& executor, PipeOptions options) {
  return std::make_shared<MemoryPipeImpl>(executor, options);
}

}  // namespace rtc::test
