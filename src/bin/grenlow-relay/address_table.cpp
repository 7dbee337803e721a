// Per-prefix counts, token buckets and lock-outs; address_table.hpp says why.
#include "address_table.hpp"

#include <algorithm>

namespace relay {

namespace {

constexpr double kBurstSeconds = 2;

void mask(unsigned char* bytes, std::size_t size, unsigned prefix) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned kept = prefix >= 8 * (i + 1) ? 8 : (prefix > 8 * i ? prefix - 8 * static_cast<unsigned>(i) : 0);
    bytes[i] &= static_cast<unsigned char>(kept == 0 ? 0 : 0xFF << (8 - kept));
  }
}

[[nodiscard]] double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

PrefixKey prefix_key(std::span<const unsigned char> bytes, unsigned ipv4_prefix, unsigned ipv6_prefix) {
  PrefixKey key{};
  constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (bytes.size() == 16 && std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) bytes = bytes.subspan(12);
  if (bytes.size() == 4) {
    key[0] = 4;
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
    mask(key.data() + 1, 4, std::min(ipv4_prefix, 32U));
  } else {
    key[0] = 6;
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 16), key.begin() + 1);
    mask(key.data() + 1, 16, std::min(ipv6_prefix, 128U));
  }
  return key;
}

AddressTable::Entry& AddressTable::entry(const PrefixKey& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_entries_) sweep(now);
    if (entries_.size() >= max_entries_) {
      // Still full: the least recently touched idle entry goes (its rates
      // and failures are forgotten; live counts never are).
      auto oldest = entries_.end();
      for (auto candidate = entries_.begin(); candidate != entries_.end(); ++candidate) {
        const Entry& e = candidate->second;
        if (e.pending + e.offerers + e.offers == 0 &&
            (oldest == entries_.end() || e.touched < oldest->second.touched)) {
          oldest = candidate;
        }
      }
      if (oldest != entries_.end()) entries_.erase(oldest);
    }
    it = entries_.emplace(key, Entry{}).first;
    it->second.refilled = now;
  }
  it->second.touched = now;
  return it->second;
}

void AddressTable::refill(Entry& e, Clock::time_point now) const {
  const double elapsed = std::max(0.0, seconds(now - e.refilled));
  e.refilled = now;
  const auto top_up = [elapsed](double& tokens, double rate) {
    const double burst = std::max(1.0, rate * kBurstSeconds);
    tokens = tokens < 0 ? burst : std::min(burst, tokens + elapsed * rate);
  };
  top_up(e.connection_tokens, limits_.connections_per_second);
  top_up(e.offer_tokens, limits_.offers_per_second);
}

bool AddressTable::take_connection(const PrefixKey& key, Clock::time_point now) {
  Entry& e = entry(key, now);
  refill(e, now);
  if (e.connection_tokens < 1) return false;
  e.connection_tokens -= 1;
  return true;
}

bool AddressTable::take_offer(const PrefixKey& key, Clock::time_point now) {
  Entry& e = entry(key, now);
  refill(e, now);
  if (e.offer_tokens < 1) return false;
  e.offer_tokens -= 1;
  return true;
}

std::optional<Clock::duration> AddressTable::locked_out(const PrefixKey& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.locked_until <= now) return std::nullopt;
  return it->second.locked_until - now;
}

void AddressTable::authorization_failed(const PrefixKey& key, Clock::time_point now) {
  Entry& e = entry(key, now);
  if (e.failures == 0 || now - e.failures_since >= limits_.auth_lockout) {
    e.failures = 0;
    e.failures_since = now;
  }
  if (++e.failures >= limits_.auth_failures) {
    e.locked_until = now + limits_.auth_lockout;
    e.failures = 0;
  }
}

bool AddressTable::holds_nothing(const Entry& e, Clock::time_point now) const {
  if (e.pending + e.offerers + e.offers != 0 || e.locked_until > now) return false;
  if (e.failures != 0 && now - e.failures_since < limits_.auth_lockout) return false;
  // Buckets refill within their burst time; after that the entry says nothing.
  return now - e.refilled >= std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBurstSeconds));
}

void AddressTable::settle(const PrefixKey& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it != entries_.end() && holds_nothing(it->second, now)) entries_.erase(it);
}

void AddressTable::sweep(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return holds_nothing(item.second, now); });
}

}  // namespace relay
