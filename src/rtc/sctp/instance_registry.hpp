// The live SCTP transports, by the id that usrsctp knows them by.
//
// usrsctp calls back with the address it was given (the AF_CONN sconn_addr)
// and may do so after the socket is closed (usrsctp#405). We hand it a
// never-reused number instead of a pointer; each callback looks the number
// up here and reaches the transport only while it is registered. Removal
// waits until no callback is inside the transport, so once remove() returns
// nothing from usrsctp can reach it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

struct socket;

namespace rtc::sctp {

class RegisteredTransport {
 public:
  virtual ~RegisteredTransport() = default;
  // An SCTP packet to send; 0 on success, -1 when it cannot go out.
  // The packet is usrsctp's own buffer and may be modified (checksum).
  virtual int handle_write(std::span<std::byte> packet) noexcept = 0;
  // usrsctp's socket upcall (the socket became readable or writable).
  virtual void handle_upcall(struct socket* socket) noexcept = 0;
};

class InstanceRegistry {
 public:
  // The opaque value usrsctp carries for an id: the AF_CONN address, the
  // upcall argument and the address registered with usrsctp.
  [[nodiscard]] static void* address_of(std::uintptr_t id) noexcept { return std::bit_cast<void*>(id); }

  [[nodiscard]] static std::uintptr_t add(RegisteredTransport* transport);
  static void remove(std::uintptr_t id);

  // The C callbacks usrsctp is given.
  static int on_write(void* address, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t set_df) noexcept;
  static void on_upcall(struct socket* socket, void* arg, int flags) noexcept;
};

}  // namespace rtc::sctp
