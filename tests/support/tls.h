// A throw-away certificate authority and a server certificate for
// 127.0.0.1/localhost, made with the openssl command-line tool at test time.
#pragma once

#include <string>
#include <vector>

namespace kvtest {

struct TestCerts {
  std::string caPem;    // the CA certificate clients should trust
  std::string certPem;  // server certificate (subjectAltName IP:127.0.0.1, DNS:localhost)
  std::string keyPem;   // server private key
};

// Writes ca.pem, ca.key, cert.pem and key.pem into dir. Throws
// std::runtime_error with openssl's output when a step fails.
TestCerts makeTestCerts(const std::string& dir);

// Runs the openssl tool with args; throws std::runtime_error with its output
// when it fails.
void runOpenSSL(const std::vector<std::string>& args);

// A key pair for signing update lists, as PEM files dir/NAME.key (private)
// and dir/NAME.pub (public). Default: ECDSA P-256; other openssl
// "genpkey" algorithm options give other kinds (for refusals).
struct SigningKey {
  std::string privatePem;
  std::string publicPem;
};
SigningKey makeSigningKey(const std::string& dir, const std::string& name,
                          const std::vector<std::string>& algorithm = {"-algorithm", "EC", "-pkeyopt",
                                                                       "ec_paramgen_curve:P-256"});
// Signs file's bytes as a release does (openssl dgst -sha256 -sign) into
// file + ".sig"; returns the signature's bytes.
std::string signFile(const SigningKey& key, const std::string& file);

}  // namespace kvtest
