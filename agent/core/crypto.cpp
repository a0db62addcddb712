#include "core/crypto.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

namespace kv::crypto {

namespace {

std::string hex(const unsigned char* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace

Sha256::Sha256() {
  mbedtls_sha256_init(&ctx_);
  mbedtls_sha256_starts_ret(&ctx_, 0);
}

Sha256::~Sha256() { mbedtls_sha256_free(&ctx_); }

void Sha256::update(const void* data, size_t size) {
  mbedtls_sha256_update_ret(&ctx_, static_cast<const unsigned char*>(data), size);
}

std::string Sha256::hexDigest() {
  unsigned char digest[32];
  mbedtls_sha256_finish_ret(&ctx_, digest);
  return hex(digest, sizeof digest);
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hexDigest();
}

bool randomBytes(unsigned char* buf, size_t size) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  static const unsigned char personal[] = "kelvanor-router";
  bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personal, sizeof personal - 1) == 0;
  while (ok && size > 0) {
    size_t chunk = size < MBEDTLS_CTR_DRBG_MAX_REQUEST ? size : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    ok = mbedtls_ctr_drbg_random(&drbg, buf, chunk) == 0;
    buf += chunk;
    size -= chunk;
  }
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return ok;
}

Status verifyP256(std::string_view publicKeyPem, std::string_view data, std::string_view signature) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  // The PEM parser wants the terminating NUL counted in the length.
  std::string pem(publicKeyPem);
  int rc = mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1);
  Status result;
  if (rc != 0) {
    result = fail("public key: not a PEM public key");
  } else if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_ECKEY || mbedtls_pk_ec(pk)->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
    result = fail("public key: not an ECDSA P-256 key");
  } else {
    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, 0);
    rc = mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    if (rc != 0) result = fail("signature does not verify");
  }
  mbedtls_pk_free(&pk);
  return result;
}

}  // namespace kv::crypto
