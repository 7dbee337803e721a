// The live SCTP transports, by the id that usrsctp knows them by.
#include "sctp/instance_registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace rtc::sctp {

namespace {

struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<std::uintptr_t, RegisteredTransport*> live;
  std::uintptr_t next_id = 1;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Runs `f` on the transport while holding the registry's shared lock, so
// remove() cannot complete while a callback is inside the transport.
template <class F>
auto with_transport(std::uintptr_t id, F&& f, decltype(f(nullptr)) missing) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  auto it = r.live.find(id);
  if (it == r.live.end()) {
    return missing;
  }
  return f(it->second);
}

}  // namespace

std::uintptr_t InstanceRegistry::add(RegisteredTransport* transport) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  const std::uintptr_t id = r.next_id++;
  r.live.emplace(id, transport);
  return id;
}

void InstanceRegistry::remove(std::uintptr_t id) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.live.erase(id);
}

int InstanceRegistry::on_write(void* address, void* buffer, std::size_t length, std::uint8_t /*tos*/,
                               std::uint8_t /*set_df*/) noexcept {
  const auto id = reinterpret_cast<std::uintptr_t>(address);
  const std::span<std::byte> packet(static_cast<std::byte*>(buffer), length);
  return with_transport(
      id, [packet](RegisteredTransport* t) { return t->handle_write(packet); }, -1);
}

void InstanceRegistry::on_upcall(struct socket* socket, void* arg, int /*flags*/) noexcept {
  const auto id = reinterpret_cast<std::uintptr_t>(arg);
  with_transport(
      id,
      [socket](RegisteredTransport* t) {
        t->handle_upcall(socket);
        return 0;
      },
      0);
}

}  // namespace rtc::sctp
