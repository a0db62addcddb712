// SHA-256, random bytes and signature checks, on mbedTLS: the one TLS and
// crypto library the router programs carry (their libcurl uses it too).
#pragma once

#include <mbedtls/sha256.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kv::crypto {

// A streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // 64 lower-case hex digits of everything given so far; ends the stream.
  std::string hexDigest();

 private:
  mbedtls_sha256_context ctx_;
};

// 64 lower-case hex digits of data's SHA-256.
std::string sha256Hex(std::string_view data);

// Fills buf with size bytes from a generator seeded by the system's entropy
// source (mbedTLS: the getrandom system call with glibc, /dev/urandom
// otherwise). False when the source fails.
bool randomBytes(unsigned char* buf, size_t size);

// Checks an ECDSA P-256 signature over data's SHA-256, DER-encoded as
// `openssl dgst -sha256 -sign KEY` writes it, against a PEM public key
// ("-----BEGIN PUBLIC KEY-----"). The error says what failed, in English.
Status verifyP256(std::string_view publicKeyPem, std::string_view data, std::string_view signature);

}  // namespace kv::crypto
