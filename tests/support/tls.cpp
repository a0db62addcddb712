#include "support/tls.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace kvtest {

namespace {

// The openssl program found on PATH (the test helpers exec without a search).
std::string opensslPath() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("openssl not found on PATH");
}

void openssl(const std::vector<std::string>& args) { runOpenSSL(args); }

}  // namespace

void runOpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv{opensslPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [status, output] = run(argv);
  if (status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + output);
}

SigningKey makeSigningKey(const std::string& dir, const std::string& name, const std::vector<std::string>& algorithm) {
  SigningKey k{dir + "/" + name + ".key", dir + "/" + name + ".pub"};
  std::vector<std::string> gen{"genpkey"};
  gen.insert(gen.end(), algorithm.begin(), algorithm.end());
  gen.insert(gen.end(), {"-out", k.privatePem});
  openssl(gen);
  openssl({"pkey", "-in", k.privatePem, "-pubout", "-out", k.publicPem});
  return k;
}

std::string signFile(const SigningKey& key, const std::string& file) {
  openssl({"dgst", "-sha256", "-sign", key.privatePem, "-out", file + ".sig", file});
  return readText(file + ".sig");
}

TestCerts makeTestCerts(const std::string& dir) {
  TestCerts c{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  const std::string caKey = dir + "/ca.key", csr = dir + "/cert.csr", ext = dir + "/cert.ext";
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", c.caPem, "-days", "2", "-subj",
           "/CN=kelvanor test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.keyPem, "-out", csr, "-subj", "/CN=127.0.0.1"});
  writeText(ext,
            "basicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  openssl({"x509", "-req", "-in", csr, "-CA", c.caPem, "-CAkey", caKey, "-CAcreateserial", "-out", c.certPem, "-days",
           "2", "-sha256", "-extfile", ext});
  return c;
}

}  // namespace kvtest
