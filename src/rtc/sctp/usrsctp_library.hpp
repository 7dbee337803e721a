// usrsctp, process-wide: initialised when the first association needs it,
// its timers driven by our own thread, finished after the last one is gone.
#pragma once

#include <memory>

#include "base/result.hpp"

namespace rtc::sctp {

// Holding a handle keeps usrsctp initialised. Thread-safe.
class UsrsctpLibrary {
 public:
  UsrsctpLibrary() = default;
  UsrsctpLibrary(const UsrsctpLibrary&) = delete;
  UsrsctpLibrary& operator=(const UsrsctpLibrary&) = delete;
  virtual ~UsrsctpLibrary() = default;

  [[nodiscard]] static base::Result<std::shared_ptr<UsrsctpLibrary>> acquire();

  // True when usrsctp leaves SCTP checksums to us (hardware CRC32c, see
  // crc32c.hpp): the transport fills them in on output and checks them on
  // input. Fixed once usrsctp is initialised.
  [[nodiscard]] static bool checksums_offloaded() noexcept;

  // A packet moved (in or out): keeps the timers on their fine tick, and
  // wakes the timer thread if it was idling. Any thread; cheap.
  static void note_activity() noexcept;
};

}  // namespace rtc::sctp
