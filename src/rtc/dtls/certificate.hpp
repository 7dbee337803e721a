// A fresh self-signed ECDSA P-256 certificate for DTLS, and fingerprints.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rtc::dtls {

class Certificate {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<const Certificate>> generate();

  // "sha-256" fingerprint as written in a=fingerprint: upper-case hex pairs
  // joined by colons.
  [[nodiscard]] const std::string& fingerprint_sha256() const noexcept { return fingerprint_; }

  [[nodiscard]] X509* x509() const noexcept;
  [[nodiscard]] EVP_PKEY* private_key() const noexcept;

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

 private:
  Certificate(X509* x509, EVP_PKEY* key, std::string fingerprint);
  X509* x509_;
  EVP_PKEY* key_;
  std::string fingerprint_;
};

// The sha-256 fingerprint of a certificate, in the a=fingerprint form.
[[nodiscard]] base::Result<std::string> fingerprint_sha256(X509* certificate);

}  // namespace rtc::dtls
