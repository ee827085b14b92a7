#pragma once

// Private OpenSSL helpers of the certificate store: RAII holders, PEM and DER
// coding, key pairs and certificate building. Every failing call drains the
// thread's OpenSSL error queue into the returned Error, so no stale entry is
// left for a later TLS call on the same thread.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "webserver/certificates/files.hpp"
#include "webserver/certificates/ip_address.hpp"

namespace lumora::webserver::certificates::detail {

struct OpenSslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslFree>;

// "<context>: <OpenSSL reason>" (or just the context when OpenSSL gave no
// reason); the error queue is emptied.
Error OpenSslError(std::string_view context);

// The PEM text of one block, 64 characters to a line.
Result<std::string> EncodePem(const PemBlock& block);
// The first PEM block of the text; nullopt when there is none.
std::optional<PemBlock> DecodeFirstPem(std::string_view text);
// Every PEM block, up to the first that does not decode.
std::vector<PemBlock> DecodeAllPem(std::string_view text);

// A DER certificate; trailing bytes are refused.
Result<X509Ptr> ParseCertificate(std::string_view der);
Result<std::string> CertificateDer(X509* cert);

// A DER private key: PKCS#1 RSA first, else PKCS#8 holding a key that can
// sign.
Result<EvpPkeyPtr> ParsePrivateKey(std::string_view der);
// PKCS#1 DER of an RSA key.
Result<std::string> RsaPrivateKeyDer(EVP_PKEY* key);

// A certificate and its key as TLS uses them: the first "CERTIFICATE" block
// of the certificate text and the first "... PRIVATE KEY" block of the key
// text, which must hold the certificate's key.
struct KeyPair {
  X509Ptr cert;
  EvpPkeyPtr key;
};
Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

Result<EvpPkeyPtr> GenerateRsaKey(int bits);
// SHA-1 of the DER SubjectPublicKeyInfo (20 bytes).
Result<std::string> PublicKeyId(EVP_PKEY* key);
// 16 random bytes: a serial number uniform in [0, 2^128).
Result<std::string> RandomSerial();
// Lower-case hexadecimal SHA-256 of the bytes.
Result<std::string> Sha256Hex(std::string_view bytes);

// The subject of the local certificates, entries left out when empty.
struct NameFields {
  std::string Country;
  std::string Province;
  std::string Locality;
  std::string Organization;
  std::string OrganizationalUnit;
  std::string CommonName;
};
Result<X509NamePtr> BuildName(const NameFields& fields);

// Everything a local certificate is made of. The authority gets basic
// constraints CA with path length 0 and key usage certificate and CRL
// signing; a server certificate gets CA false, key usage digital signature
// and key encipherment, extended key usage server authentication and the
// subject alternative names (DNS names, then IP addresses).
struct CertificateTemplate {
  bool IsCA = false;
  std::string Serial;  // big-endian bytes
  const X509_NAME* Subject = nullptr;
  const X509_NAME* Issuer = nullptr;
  std::time_t NotBefore = 0;
  std::time_t NotAfter = 0;
  EVP_PKEY* PublicKey = nullptr;
  std::string SubjectKeyId;
  std::string AuthorityKeyId;
  std::vector<std::string> DNSNames;
  std::vector<IpAddress> IPAddresses;
};
// Builds the certificate and signs it with `signer` (SHA-256).
Result<X509Ptr> BuildCertificate(const CertificateTemplate& tmpl, EVP_PKEY* signer);

// Validity test: false when `now` is before the start or after the end.
bool CurrentlyValid(const X509* cert, std::time_t now);
// Basic constraints CA true and key usage with certificate signing.
bool IsSigningCA(X509* cert);
// Verifies the certificate's signature with the issuer's public key.
Status CheckSignatureFrom(X509* cert, X509* issuer);
// Host-name match against the DNS names of the certificate (wildcards as in
// TLS, the common name is not consulted).
bool MatchesHostname(X509* cert, std::string_view name);
bool MatchesIp(X509* cert, const IpAddress& ip);

}  // namespace lumora::webserver::certificates::detail
