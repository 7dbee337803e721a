// OpenSSL's thread-local error queue as an Error value.
#include "dtls/openssl_error.hpp"

#include <openssl/err.h>

#include <array>
#include <string>

namespace rtc::dtls {

base::Error openssl_error() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) {
      text += "; ";
    }
    text += buffer.data();
  }
  return base::Error(std::move(text));
}

}  // namespace rtc::dtls
