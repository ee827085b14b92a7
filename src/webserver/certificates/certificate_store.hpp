#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "webserver/certificates/ip_address.hpp"

// The TLS library's certificate and key types, only named here; code that
// hands them to a TLS context includes the library's own headers.
struct x509_st;
struct evp_pkey_st;

// The device's local certificate authority and the server certificate it
// issues for the main web server: four PEM files in the data directory,
// checked and regenerated on demand, and the loaded server certificate that
// every TLS handshake asks for.
namespace lumora::webserver::certificates {

inline constexpr std::string_view kDefaultCertFile = "cert.crt";
inline constexpr std::string_view kDefaultKeyFile = "key.pem";
inline constexpr std::string_view kDefaultCAFile = "ca.crt";
inline constexpr std::string_view kDefaultCAKeyFile = "ca.key";

// Locality and province of both subjects unless the settings give others.
inline constexpr std::string_view kDefaultLocality = "Milano";
inline constexpr std::string_view kDefaultProvince = "MI";

inline constexpr std::string_view kTLSCertificateNotLoaded = "TLS certificate is not loaded";
inline constexpr std::string_view kInvalidServerCertificatePEM = "invalid server certificate PEM";
inline constexpr std::string_view kCertificateAuthorityMissing = "certificate authority missing";
inline constexpr std::string_view kCertificateAuthorityInvalid = "certificate authority invalid";

// The names and addresses a server certificate must carry, in certificate
// order.
struct Subjects {
  std::vector<std::string> DNSNames;
  std::vector<IpAddress> IPs;
};

// The loaded server certificate with its private key. Immutable; a
// regeneration loads a new object and leaves this one to whoever still holds
// it.
//
// A TLS server takes the object for each new connection, for example in the
// TLS library's certificate callback on the server context:
//
//   auto current = store.currentCertificate();   // fails before any load
//   if (!current) return 0;                       // handshake fails
//   SSL_use_certificate(ssl, (*current)->X509Handle());
//   SSL_use_PrivateKey(ssl, (*current)->KeyHandle());
//   return 1;
//
// Both calls take their own references, so the object may go away once the
// callback returns. Open connections keep what they negotiated.
class ServerCertificate {
 public:
  ServerCertificate(const ServerCertificate&) = delete;
  ServerCertificate& operator=(const ServerCertificate&) = delete;
  ~ServerCertificate();

  // Valid while this object lives; the object keeps ownership.
  x509_st* X509Handle() const { return cert_; }
  evp_pkey_st* KeyHandle() const { return key_; }
  // The certificate as one PEM "CERTIFICATE" block.
  const std::string& CertificatePEM() const { return pem_; }
  // Counts loads that changed the certificate, starting at 1 for the first.
  std::uint64_t Generation() const { return generation_; }

 private:
  friend class CertificateStore;
  ServerCertificate(x509_st* cert, evp_pkey_st* key, std::string pem, std::uint64_t generation);

  x509_st* cert_;
  evp_pkey_st* key_;
  std::string pem_;
  std::uint64_t generation_;
};

struct Options {
  // Paths of the four files; the main web server joins them to the data
  // directory.
  std::string CertFile = std::string(kDefaultCertFile);
  std::string KeyFile = std::string(kDefaultKeyFile);
  std::string CAFile = std::string(kDefaultCAFile);
  std::string CAKeyFile = std::string(kDefaultCAKeyFile);
  // The server's bind address; when set it is one more subject (an IP
  // address or a DNS name).
  std::string Host;
  // Subject locality and province of both certificates.
  std::string locality = std::string(kDefaultLocality);
  std::string province = std::string(kDefaultProvince);
  // Sources of the machine facts; empty means the real ones
  // (SystemHostname, SystemInterfaceAddresses). They are called while the
  // store's lock is held and must not call back into it.
  std::function<Result<std::string>()> hostname;
  std::function<Result<std::vector<IpAddress>>()> interface_addresses;
  // Its calendar time dates the certificates; required.
  std::shared_ptr<foundation::clock::Clock> clock;
};

// Thread-safe. Generation and loading hold the write side of `certMu`
// throughout (key generation included). currentCertificate never waits for
// them: a handshake during a generation gets the certificate loaded before,
// and the new one from the moment it is loaded.
class CertificateStore {
 public:
  explicit CertificateStore(Options options);
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;
  ~CertificateStore();

  const Options& options() const { return options_; }

  // GenerateCertificatesChangedForSubjects(force, {}, {}) without the flag.
  Status GenerateCertificates(bool force);

  // Makes sure the authority and a server certificate covering the subject
  // set exist, then loads the server certificate. True when a new server
  // certificate was made. Every reason for regenerating is logged. On error
  // the previously loaded certificate stays in use.
  Result<bool> GenerateCertificatesChangedForSubjects(bool force,
                                                      const std::vector<std::string>& extraDNSNames,
                                                      const std::vector<IpAddress>& extraIPs);

  // GenerateCertificates(false), then the authority file's text.
  Result<std::string> CACertificatePEM();
  // The authority file's text as it is; nothing is generated, no lock taken.
  Result<std::string> CurrentCACertificatePEM() const;
  // Lower-case hexadecimal SHA-256 of the DER certificate in CertFile; fails
  // with "invalid server certificate PEM" when the file's first PEM block is
  // not a certificate. Nothing is generated, no lock taken.
  Result<std::string> CurrentServerCertificateSHA256() const;

  // The loaded server certificate, or "TLS certificate is not loaded".
  // Never blocks: it may be called on a network thread.
  Result<std::shared_ptr<const ServerCertificate>> currentCertificate() const;
  // Generation() of the loaded certificate; 0 while none is loaded. A server
  // that caches the certificate can compare this to notice a new one.
  std::uint64_t CertificateGeneration() const;

  // The names and addresses a server certificate must carry: "localhost",
  // the host name, the host name + ".local", Host, 127.0.0.1, ::1, the extra
  // names, the extra addresses, every interface address; repeats and empty
  // entries left out.
  Result<Subjects> certificateSubjects(const std::vector<std::string>& extraDNSNames,
                                       const std::vector<IpAddress>& extraIPs) const;

 private:
  // Caller holds the write side of certMu.
  Status loadCertificatesLocked();

  Options options_;
  // Order: certMu, then loadedMu (held only to copy or swap `cert`).
  mutable std::shared_mutex certMu;
  mutable std::mutex loadedMu;
  // Written under both locks, read under either.
  std::shared_ptr<const ServerCertificate> cert;
  std::uint64_t generation_ = 0;  // guarded by certMu
};

}  // namespace lumora::webserver::certificates
