#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

namespace lumora::testing::test_cloud {

// A certificate and its private key, both PEM files.
struct IssuedCert {
  std::filesystem::path cert_file;  // the certificate followed by the CA's
  std::filesystem::path key_file;
};

// A throw-away certificate authority for tests, made fresh with OpenSSL:
// an EC P-256 CA certificate written to "<dir>/ca.pem", and server
// certificates issued from it on demand.
class TestCa {
 public:
  // Creates the CA in `dir` (an existing directory).
  static Result<TestCa> Create(const std::filesystem::path& dir);

  // The CA certificate, to be given to clients as their trust anchor.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Issues a TLS server certificate for the given DNS names and IP
  // addresses, written to "<dir>/<stem>.pem" and "<dir>/<stem>-key.pem".
  Result<IssuedCert> IssueServer(std::string_view stem, const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses) const;

 private:
  struct State;
  TestCa(std::shared_ptr<const State> state, std::filesystem::path dir, std::filesystem::path ca_file);

  std::shared_ptr<const State> state_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
};

}  // namespace lumora::testing::test_cloud
