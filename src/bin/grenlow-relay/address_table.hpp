// What the relay keeps per client address prefix: connections by state, a
// token bucket each for new connections and for offers, and failed
// authorizations with their lock-out. Addresses count by prefix (an IPv4 /32
// and an IPv6 /64 by default), so that one host with a whole IPv6 network
// counts once. Bounded: entries that hold nothing are swept, and past the
// table's size the oldest idle entries go first.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <span>

#include "pairing.hpp"

namespace relay {

// The family (4 or 6) and the address's bytes, masked to the prefix.
using PrefixKey = std::array<unsigned char, 17>;

// bytes: an IPv4 address (4 bytes) or an IPv6 one (16; an IPv4-mapped one
// counts as IPv4).
[[nodiscard]] PrefixKey prefix_key(std::span<const unsigned char> bytes, unsigned ipv4_prefix, unsigned ipv6_prefix);

struct AddressLimits {
  double connections_per_second = 20;
  double offers_per_second = 5;
  std::size_t auth_failures = 5;  // failures within the lock-out time that lock the prefix out
  Clock::duration auth_lockout = std::chrono::seconds(60);
};

class AddressTable {
 public:
  explicit AddressTable(AddressLimits limits, std::size_t max_entries = std::size_t{1} << 17)
      : limits_(limits), max_entries_(max_entries) {}

  void set_limits(const AddressLimits& limits) { limits_ = limits; }

  // Take a token from the prefix's bucket (holding two seconds' worth);
  // false when it is empty.
  [[nodiscard]] bool take_connection(const PrefixKey& key, Clock::time_point now);
  [[nodiscard]] bool take_offer(const PrefixKey& key, Clock::time_point now);

  // How long the prefix stays locked out; none when it is not.
  [[nodiscard]] std::optional<Clock::duration> locked_out(const PrefixKey& key, Clock::time_point now);
  void authorization_failed(const PrefixKey& key, Clock::time_point now);

  // Live counts (connections waiting for their request, offerers, offers
  // parked or in flight); an entry with a count is never swept.
  [[nodiscard]] std::size_t& pending(const PrefixKey& key, Clock::time_point now) { return entry(key, now).pending; }
  [[nodiscard]] std::size_t& offerers(const PrefixKey& key, Clock::time_point now) { return entry(key, now).offerers; }
  [[nodiscard]] std::size_t& offers(const PrefixKey& key, Clock::time_point now) { return entry(key, now).offers; }
  // Called when a count drops: forgets the entry when it holds nothing.
  void settle(const PrefixKey& key, Clock::time_point now);

  void sweep(Clock::time_point now);
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    double connection_tokens = -1;  // < 0: a full bucket not yet touched
    double offer_tokens = -1;
    Clock::time_point refilled{};
    std::size_t failures = 0;
    Clock::time_point failures_since{};
    Clock::time_point locked_until{};
    Clock::time_point touched{};
    std::size_t pending = 0;
    std::size_t offerers = 0;
    std::size_t offers = 0;
  };

  Entry& entry(const PrefixKey& key, Clock::time_point now);
  void refill(Entry& entry, Clock::time_point now) const;
  [[nodiscard]] bool holds_nothing(const Entry& entry, Clock::time_point now) const;

  AddressLimits limits_;
  std::size_t max_entries_;
  std::map<PrefixKey, Entry> entries_;
};

}  // namespace relay
