#include "core/crypto.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/version.h>

// Two generations of mbedTLS: 2.28 (Debian 12, the development build) and
// 3.6 (the LTS: OpenWrt's, and the static router programs'). They share the
// API used here but for SHA-256's names (3.x dropped the "_ret" suffix) and
// the key's curve, a private field in 3.x with an accessor since 3.6.
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && MBEDTLS_VERSION_NUMBER < 0x03060000
#error "mbedTLS 3.x before 3.6 is not supported (2.28 or 3.6 and later)"
#endif
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
#include <psa/crypto.h>
#endif

namespace kv::crypto {

namespace {

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
int sha256Starts(mbedtls_sha256_context* ctx) { return mbedtls_sha256_starts(ctx, 0); }
int sha256Update(mbedtls_sha256_context* ctx, const unsigned char* data, size_t size) {
  return mbedtls_sha256_update(ctx, data, size);
}
int sha256Finish(mbedtls_sha256_context* ctx, unsigned char digest[32]) { return mbedtls_sha256_finish(ctx, digest); }
mbedtls_ecp_group_id curveOf(const mbedtls_pk_context& pk) {
  return mbedtls_ecp_keypair_get_group_id(mbedtls_pk_ec(pk));
}
#else
int sha256Starts(mbedtls_sha256_context* ctx) { return mbedtls_sha256_starts_ret(ctx, 0); }
int sha256Update(mbedtls_sha256_context* ctx, const unsigned char* data, size_t size) {
  return mbedtls_sha256_update_ret(ctx, data, size);
}
int sha256Finish(mbedtls_sha256_context* ctx, unsigned char digest[32]) {
  return mbedtls_sha256_finish_ret(ctx, digest);
}
mbedtls_ecp_group_id curveOf(const mbedtls_pk_context& pk) { return mbedtls_pk_ec(pk)->grp.id; }
#endif

void sha256(std::string_view data, unsigned char digest[32]) {
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  sha256Starts(&ctx);
  sha256Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sha256Finish(&ctx, digest);
  mbedtls_sha256_free(&ctx);
}

// Where 3.x routes public-key operations through PSA, its key store must be
// set up first (idempotent and thread-safe; curl does the same).
bool psaReady() {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
  return psa_crypto_init() == PSA_SUCCESS;
#else
  return true;
#endif
}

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
  sha256Starts(&ctx_);
}

Sha256::~Sha256() { mbedtls_sha256_free(&ctx_); }

void Sha256::update(const void* data, size_t size) {
  sha256Update(&ctx_, static_cast<const unsigned char*>(data), size);
}

std::string Sha256::hexDigest() {
  unsigned char digest[32];
  sha256Finish(&ctx_, digest);
  return hex(digest, sizeof digest);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[32];
  sha256(data, digest);
  return hex(digest, sizeof digest);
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
  } else if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_ECKEY || curveOf(pk) != MBEDTLS_ECP_DP_SECP256R1) {
    result = fail("public key: not an ECDSA P-256 key");
  } else if (!psaReady()) {
    result = fail("crypto library: initialisation failed");
  } else {
    unsigned char digest[32];
    sha256(data, digest);
    rc = mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    if (rc != 0) result = fail("signature does not verify");
  }
  mbedtls_pk_free(&pk);
  return result;
}

}  // namespace kv::crypto
