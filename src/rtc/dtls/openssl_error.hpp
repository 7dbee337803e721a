// OpenSSL's thread-local error queue as an Error value.
#pragma once

#include "base/result.hpp"

namespace rtc::dtls {

// Drains the calling thread's OpenSSL error queue into one Error (the oldest
// entry first). Empty text when the queue was empty.
[[nodiscard]] base::Error openssl_error();

}  // namespace rtc::dtls
