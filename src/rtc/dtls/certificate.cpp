// A fresh self-signed ECDSA P-256 certificate for DTLS, made per peer
// connection, and the sha-256 fingerprints that a=fingerprint carries.
#include "dtls/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>

#include "base/c_ptr.hpp"
#include "dtls/openssl_error.hpp"

namespace rtc::dtls {

namespace {

using X509Ptr = base::CPtr<X509, X509_free>;
using PkeyPtr = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using BignumPtr = base::CPtr<BIGNUM, BN_free>;

// WebRTC endpoints check the fingerprint, not the name or the dates; the
// validity window only has to cover the session, with slack for clock skew.
constexpr long kNotBeforeSlackSeconds = 24L * 60 * 60;
constexpr long kValiditySeconds = 30L * 24 * 60 * 60;
constexpr int kSerialBits = 63;  // positive, as RFC 5280 §4.1.2.2 asks

}  // namespace

Certificate::Certificate(X509* x509, EVP_PKEY* key, std::string fingerprint)
    : x509_(x509), key_(key), fingerprint_(std::move(fingerprint)) {}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

X509* Certificate::x509() const noexcept {
  return x509_;
}
EVP_PKEY* Certificate::private_key() const noexcept {
  return key_;
}

base::Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return base::fail("generating the P-256 key", openssl_error());
  }

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return base::fail("creating the certificate", openssl_error());
  }

  BignumPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return base::fail("choosing a serial number", openssl_error());
  }

  // A random common name, as browsers do, so the certificate says nothing
  // about the host.
  std::array<unsigned char, 8> name_bytes{};
  if (RAND_bytes(name_bytes.data(), static_cast<int>(name_bytes.size())) != 1) {
    return base::fail("choosing a name", openssl_error());
  }
  std::string common_name;
  for (unsigned char b : name_bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    common_name += kHex[b >> 4];
    common_name += kHex[b & 0x0f];
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kNotBeforeSlackSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return base::fail("filling in the certificate", openssl_error());
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::fail("signing the certificate", openssl_error());
  }

  auto fingerprint = dtls::fingerprint_sha256(cert.get());
  if (!fingerprint) {
    return tl::unexpected(fingerprint.error());
  }
  // The Certificate owns both objects from here on.
  return std::shared_ptr<const Certificate>(new Certificate(cert.release(), key.release(), std::move(*fingerprint)));
}

base::Result<std::string> fingerprint_sha256(X509* certificate) {
  if (certificate == nullptr) {
    return base::fail("no certificate");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) {
    return base::fail("computing the sha-256 fingerprint", openssl_error());
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(static_cast<std::size_t>(length) * 3);
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) {
      text += ':';
    }
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace rtc::dtls
