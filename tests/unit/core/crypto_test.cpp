#include "core/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.h"
#include "support/tls.h"

namespace {

namespace crypto = kv::crypto;

TEST(Crypto, Sha256KnownVectorsOneShotAndStreamed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::sha256Hex(c.bytes), c.want);
    // Fed in uneven pieces, as the download arrives.
    crypto::Sha256 h;
    for (size_t i = 0, step = 1; i < c.bytes.size(); i += step, step = step * 3 % 1000 + 1) {
      h.update(c.bytes.data() + i, std::min(step, c.bytes.size() - i));
    }
    EXPECT_EQ(h.hexDigest(), c.want);
  }
}

TEST(Crypto, RandomBytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    unsigned char buf[16] = {0};
    ASSERT_TRUE(crypto::randomBytes(buf, sizeof buf));
    seen.insert(std::string(reinterpret_cast<char*>(buf), sizeof buf));
  }
  EXPECT_EQ(seen.size(), 8u);
  // More than one generator request at once.
  std::string big(5000, '\0');
  ASSERT_TRUE(crypto::randomBytes(reinterpret_cast<unsigned char*>(big.data()), big.size()));
  EXPECT_GT(std::set<char>(big.begin(), big.end()).size(), 200u);
}

class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    key = kvtest::makeSigningKey(dir.path(), "release");
    other = kvtest::makeSigningKey(dir.path(), "other");
    kvtest::writeText(list, "aa  kelvanor-router-linux-arm64\n");
    signature = kvtest::signFile(key, list);
  }
  std::string pem(const kvtest::SigningKey& k) const { return kvtest::readText(k.publicPem); }

  kvtest::TempDir dir;
  kvtest::SigningKey key, other;
  std::string list = dir.file("SHA256SUMS");
  std::string signature;
};

TEST_F(Signatures, OpenSSLSignatureVerifies) {
  auto st = crypto::verifyP256(pem(key), kvtest::readText(list), signature);
  EXPECT_TRUE(st.has_value()) << st.error().text;
}

TEST_F(Signatures, RefusedSignatures) {
  const std::string data = kvtest::readText(list);
  std::string flipped = signature;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  struct Case {
    const char* name;
    std::string key, data, signature, error;
  } cases[] = {
      {"list changed", pem(key), data + "bb  kelvanor-router-linux-arm\n", signature, "signature does not verify"},
      {"signature changed", pem(key), data, flipped, "signature does not verify"},
      {"signature cut", pem(key), data, signature.substr(0, signature.size() - 1), "signature does not verify"},
      {"bytes after the signature", pem(key), data, signature + "x", "signature does not verify"},
      {"empty signature", pem(key), data, "", "signature does not verify"},
      {"another key", pem(other), data, signature, "signature does not verify"},
      {"not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", data, signature,
       "public key: not a PEM public key"},
      {"private key given", kvtest::readText(key.privatePem), data, signature, "public key: not a PEM public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = crypto::verifyP256(c.key, c.data, c.signature);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, c.error);
  }
}

TEST_F(Signatures, OnlyP256KeysAreAccepted) {
  struct Case {
    const char* name;
    std::vector<std::string> algorithm;
  } cases[] = {
      {"P-384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}},
      {"RSA", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = kvtest::makeSigningKey(dir.path(), c.name, c.algorithm);
    // A genuine signature by that key still does not count.
    std::string sig = kvtest::signFile(k, list);
    auto st = crypto::verifyP256(pem(k), kvtest::readText(list), sig);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "public key: not an ECDSA P-256 key");
  }
}

}  // namespace
