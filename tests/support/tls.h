// A throw-away certificate authority and a server certificate for
// 127.0.0.1/localhost, made with the openssl command-line tool at test time.
#pragma once

#include <string>

namespace kvtest {

struct TestCerts {
  std::string caPem;    // the CA certificate clients should trust
  std::string certPem;  // server certificate (subjectAltName IP:127.0.0.1, DNS:localhost)
  std::string keyPem;   // server private key
};

// Writes ca.pem, ca.key, cert.pem and key.pem into dir. Throws
// std::runtime_error with openssl's output when a step fails.
TestCerts makeTestCerts(const std::string& dir);

}  // namespace kvtest
