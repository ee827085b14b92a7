#include "webserver/certificates/certificate_store.hpp"

#include <sys/stat.h>

#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "webserver/certificates/detail/crypto.hpp"
#include "webserver/certificates/files.hpp"
#include "webserver/certificates/host_info.hpp"

namespace lumora::webserver::certificates {
namespace {

using detail::EvpPkeyPtr;
using detail::X509Ptr;

constexpr std::string_view kCountry = "IT";
constexpr std::string_view kOrganization = "Orvanta S.r.l.";
constexpr std::string_view kOrganizationalUnit = "ZK Lumora Runtime";
constexpr std::string_view kCACommonName = "ZK Lumora Runtime Local CA";
constexpr std::string_view kServerCommonNameSuffix = ": ZK Lumora Runtime";
constexpr std::string_view kLocalSuffix = ".local";
constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kLoopbackV4 = "127.0.0.1";
constexpr std::string_view kLoopbackV6 = "::1";

constexpr std::string_view kCertificateBlock = "CERTIFICATE";
constexpr std::string_view kRSAPrivateKeyBlock = "RSA PRIVATE KEY";

constexpr int kCAKeyBits = 3072;
constexpr int kServerKeyBits = 2048;
constexpr int kCAYears = 10;
constexpr int kServerYears = 1;
constexpr std::time_t kBackdateSeconds = 60;
constexpr mode_t kCertificateMode = 0664;
// Private keys: owner and the runtime's group only.
constexpr mode_t kPrivateKeyMode = 0660;

constexpr std::string_view kInvalidCACertificatePEM = "invalid CA certificate PEM";
constexpr std::string_view kNotSigningCA = "certificate is not a signing CA";
constexpr std::string_view kNotCurrentlyValid = "certificate is not currently valid";
constexpr std::string_view kInvalidCAPrivateKeyPEM = "invalid CA private key PEM";

// Codes that tell the authority's two replaceable states from other errors.
constexpr std::string_view kCodeAuthorityMissing = "certificate-authority-missing";
constexpr std::string_view kCodeAuthorityInvalid = "certificate-authority-invalid";

struct Authority {
  X509Ptr cert;
  EvpPkeyPtr key;
};

struct EnsuredAuthority {
  Authority authority;
  bool created = false;
};

std::time_t ToTime(const Options& o) { return std::chrono::system_clock::to_time_t(o.clock->WallNow()); }

// The same date and time `years` calendar years later (UTC); 29 February
// moves to 1 March in a year without one.
std::time_t AddYears(std::time_t t, int years) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

Error AuthorityMissing() {
  return Error(std::string(kCertificateAuthorityMissing), std::string(kCodeAuthorityMissing));
}

Error AuthorityInvalid(std::string_view reason) {
  return Error(fmt::format("{}: {}", kCertificateAuthorityInvalid, reason),
               std::string(kCodeAuthorityInvalid));
}

Result<std::string> ReadAuthorityFile(const std::string& path) {
  auto text = readRegularFile(path);
  if (!text && text.error().Is(std::errc::no_such_file_or_directory)) return AuthorityMissing();
  return text;
}

Result<Subjects> ComputeSubjects(const Options& o, const std::vector<std::string>& extraDNSNames,
                                 const std::vector<IpAddress>& extraIPs) {
  Subjects out;
  std::set<std::string> dns_seen;
  std::set<std::string> ip_seen;
  auto add_dns = [&](const std::string& name) {
    if (name.empty() || !dns_seen.insert(name).second) return;
    out.DNSNames.push_back(name);
  };
  auto add_ip = [&](const IpAddress& ip) {
    if (ip.empty() || !ip_seen.insert(ip.ToString()).second) return;
    out.IPs.push_back(ip);
  };

  add_dns(std::string(kLocalhost));
  auto host = o.hostname();
  if (!host) return std::move(host).error().Wrap("reading host name");
  if (!host->empty()) {
    add_dns(*host);
    add_dns(*host + std::string(kLocalSuffix));
  }
  if (!o.Host.empty()) {
    if (auto ip = IpAddress::Parse(o.Host)) {
      add_ip(*ip);
    } else {
      add_dns(o.Host);
    }
  }
  add_ip(*IpAddress::Parse(kLoopbackV4));
  add_ip(*IpAddress::Parse(kLoopbackV6));
  for (const std::string& name : extraDNSNames) add_dns(name);
  for (const IpAddress& ip : extraIPs) add_ip(ip);
  auto addresses = o.interface_addresses();
  if (!addresses) return std::move(addresses).error().Wrap("reading interface addresses");
  for (const IpAddress& ip : *addresses) add_ip(ip);
  return out;
}

// Each failure after the files were read says why the authority cannot be
// used, as "certificate authority invalid: <reason>".
Result<Authority> loadCertificateAuthority(const Options& o, std::time_t now) {
  auto cert_pem = ReadAuthorityFile(o.CAFile);
  if (!cert_pem) return std::move(cert_pem).error();
  auto key_pem = ReadAuthorityFile(o.CAKeyFile);
  if (!key_pem) return std::move(key_pem).error();

  if (auto pair = detail::X509KeyPair(*cert_pem, *key_pem); !pair)
    return AuthorityInvalid(pair.error().message());

  const auto block = detail::DecodeFirstPem(*cert_pem);
  if (!block || block->Type != kCertificateBlock) return AuthorityInvalid(kInvalidCACertificatePEM);
  auto cert = detail::ParseCertificate(block->Bytes);
  if (!cert) return AuthorityInvalid(cert.error().message());
  if (!detail::IsSigningCA(cert->get())) return AuthorityInvalid(kNotSigningCA);
  if (!detail::CurrentlyValid(cert->get(), now)) return AuthorityInvalid(kNotCurrentlyValid);

  const auto key_block = detail::DecodeFirstPem(*key_pem);
  if (!key_block) return AuthorityInvalid(kInvalidCAPrivateKeyPEM);
  auto key = detail::ParsePrivateKey(key_block->Bytes);
  if (!key) return AuthorityInvalid(key.error().message());
  return Authority{std::move(*cert), std::move(*key)};
}

Status WriteCertificateAndKey(const std::string& cert_path, X509* cert, const std::string& key_path,
                              EVP_PKEY* key) {
  auto der = detail::CertificateDer(cert);
  if (!der) return std::move(der).error();
  auto key_der = detail::RsaPrivateKeyDer(key);
  if (!key_der) return std::move(key_der).error();
  LUMORA_TRY(
      writePEMFile(cert_path, kCertificateMode, PemBlock{std::string(kCertificateBlock), std::move(*der)}));
  return writePEMFile(key_path, kPrivateKeyMode,
                      PemBlock{std::string(kRSAPrivateKeyBlock), std::move(*key_der)});
}

detail::NameFields SubjectFields(const Options& o, std::string common_name) {
  detail::NameFields f;
  f.Country = std::string(kCountry);
  f.Province = o.province;
  f.Locality = o.locality;
  f.Organization = std::string(kOrganization);
  f.OrganizationalUnit = std::string(kOrganizationalUnit);
  f.CommonName = std::move(common_name);
  return f;
}

Result<Authority> generateCertificateAuthority(const Options& o, std::time_t now) {
  auto key = detail::GenerateRsaKey(kCAKeyBits);
  if (!key) return std::move(key).error();
  auto key_id = detail::PublicKeyId(key->get());
  if (!key_id) return std::move(key_id).error();
  auto serial = detail::RandomSerial();
  if (!serial) return std::move(serial).error();
  auto name = detail::BuildName(SubjectFields(o, std::string(kCACommonName)));
  if (!name) return std::move(name).error();

  detail::CertificateTemplate tmpl;
  tmpl.IsCA = true;
  tmpl.Serial = std::move(*serial);
  tmpl.Subject = name->get();
  tmpl.Issuer = name->get();
  tmpl.NotBefore = now - kBackdateSeconds;
  tmpl.NotAfter = AddYears(now, kCAYears);
  tmpl.PublicKey = key->get();
  tmpl.SubjectKeyId = *key_id;
  tmpl.AuthorityKeyId = *key_id;
  auto cert = detail::BuildCertificate(tmpl, key->get());
  if (!cert) return std::move(cert).error();

  LUMORA_TRY(WriteCertificateAndKey(o.CAFile, cert->get(), o.CAKeyFile, key->get()));
  return loadCertificateAuthority(o, now);
}

Result<EnsuredAuthority> ensureCertificateAuthority(const Options& o, std::time_t now) {
  LUMORA_TRY(ensureParentDirectory(o.CAFile));
  LUMORA_TRY(ensureParentDirectory(o.CAKeyFile));
  auto loaded = loadCertificateAuthority(o, now);
  if (loaded) return EnsuredAuthority{std::move(*loaded), false};
  const Error& err = loaded.error();
  if (err.code() != kCodeAuthorityMissing && err.code() != kCodeAuthorityInvalid) return err;
  if (err.code() == kCodeAuthorityInvalid)
    foundation::logger::Infof("Regenerating local certificate authority: {}", err);
  auto made = generateCertificateAuthority(o, now);
  if (!made) return std::move(made).error();
  return EnsuredAuthority{std::move(*made), true};
}

Result<bool> serverCertificateNeedsRegeneration(const Options& o, X509* ca,
                                                const std::vector<std::string>& extraDNSNames,
                                                const std::vector<IpAddress>& extraIPs, std::time_t now) {
  auto pem = readRegularFile(o.CertFile);
  if (!pem) return std::move(pem).error();
  const auto block = detail::DecodeFirstPem(*pem);
  if (!block || block->Type != kCertificateBlock) return Fail(std::string(kInvalidServerCertificatePEM));
  auto cert = detail::ParseCertificate(block->Bytes);
  if (!cert) return std::move(cert).error();

  if (!detail::CurrentlyValid(cert->get(), now)) {
    foundation::logger::Info("Regenerating local server certificate: certificate is not currently valid");
    return true;
  }
  if (auto signed_by = detail::CheckSignatureFrom(cert->get(), ca); !signed_by) {
    foundation::logger::Infof(
        "Regenerating local server certificate: certificate is not signed by the current local CA: {}",
        signed_by.error());
    return true;
  }
  auto subjects = ComputeSubjects(o, extraDNSNames, extraIPs);
  if (!subjects) return std::move(subjects).error();
  for (const std::string& name : subjects->DNSNames) {
    if (!detail::MatchesHostname(cert->get(), name)) {
      foundation::logger::Infof("Regenerating local server certificate: missing DNS subject {}", name);
      return true;
    }
  }
  for (const IpAddress& ip : subjects->IPs) {
    if (!detail::MatchesIp(cert->get(), ip)) {
      foundation::logger::Infof("Regenerating local server certificate: missing IP subject {}",
                                ip.ToString());
      return true;
    }
  }
  return false;
}

Status generateServerCertificate(const Options& o, const Authority& ca,
                                 const std::vector<std::string>& extraDNSNames,
                                 const std::vector<IpAddress>& extraIPs, std::time_t now) {
  LUMORA_TRY(ensureParentDirectory(o.CertFile));
  LUMORA_TRY(ensureParentDirectory(o.KeyFile));
  auto subjects = ComputeSubjects(o, extraDNSNames, extraIPs);
  if (!subjects) return std::move(subjects).error();

  auto key = detail::GenerateRsaKey(kServerKeyBits);
  if (!key) return std::move(key).error();
  auto serial = detail::RandomSerial();
  if (!serial) return std::move(serial).error();
  auto key_id = detail::PublicKeyId(key->get());
  if (!key_id) return std::move(key_id).error();
  auto host = o.hostname();
  if (!host) return std::move(host).error().Wrap("reading host name");
  auto name = detail::BuildName(SubjectFields(o, *host + std::string(kServerCommonNameSuffix)));
  if (!name) return std::move(name).error();

  std::string authority_key_id;
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca.cert.get()); ski != nullptr) {
    authority_key_id.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                            static_cast<std::size_t>(ASN1_STRING_length(ski)));
  } else {
    auto ca_key_id = detail::PublicKeyId(X509_get0_pubkey(ca.cert.get()));
    if (!ca_key_id) return std::move(ca_key_id).error();
    authority_key_id = std::move(*ca_key_id);
  }

  detail::CertificateTemplate tmpl;
  tmpl.IsCA = false;
  tmpl.Serial = std::move(*serial);
  tmpl.Subject = name->get();
  tmpl.Issuer = X509_get_subject_name(ca.cert.get());
  tmpl.NotBefore = now - kBackdateSeconds;
  tmpl.NotAfter = AddYears(now, kServerYears);
  tmpl.PublicKey = key->get();
  tmpl.SubjectKeyId = std::move(*key_id);
  tmpl.AuthorityKeyId = std::move(authority_key_id);
  tmpl.DNSNames = std::move(subjects->DNSNames);
  tmpl.IPAddresses = std::move(subjects->IPs);
  auto cert = detail::BuildCertificate(tmpl, ca.key.get());
  if (!cert) return std::move(cert).error();

  return WriteCertificateAndKey(o.CertFile, cert->get(), o.KeyFile, key->get());
}

// Whether the file exists, without following a final link. Errors other than
// "does not exist" are logged and count as missing.
bool Found(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err != ENOENT) foundation::logger::Error(Error::FromErrno(fmt::format("lstat {}", path), err));
  return false;
}

Result<detail::KeyPair> LoadKeyPairFiles(const Options& o) {
  auto cert_pem = readRegularFile(o.CertFile);
  if (!cert_pem) return std::move(cert_pem).error();
  auto key_pem = readRegularFile(o.KeyFile);
  if (!key_pem) return std::move(key_pem).error();
  return detail::X509KeyPair(*cert_pem, *key_pem);
}

Options WithDefaults(Options o) {
  if (!o.hostname) o.hostname = SystemHostname;
  if (!o.interface_addresses) o.interface_addresses = SystemInterfaceAddresses;
  return o;
}

}  // namespace

ServerCertificate::ServerCertificate(x509_st* cert, evp_pkey_st* key, std::string pem,
                                     std::uint64_t generation)
    : cert_(cert), key_(key), pem_(std::move(pem)), generation_(generation) {}

ServerCertificate::~ServerCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

CertificateStore::CertificateStore(Options options) : options_(WithDefaults(std::move(options))) {}

CertificateStore::~CertificateStore() = default;

Status CertificateStore::GenerateCertificates(bool force) {
  auto made = GenerateCertificatesChangedForSubjects(force, {}, {});
  if (!made) return std::move(made).error();
  return Ok();
}

Result<bool> CertificateStore::GenerateCertificatesChangedForSubjects(
    bool force, const std::vector<std::string>& extraDNSNames, const std::vector<IpAddress>& extraIPs) {
  std::unique_lock lock(certMu);
  const std::time_t now = ToTime(options_);

  auto ensured = ensureCertificateAuthority(options_, now);
  if (!ensured) return std::move(ensured).error();

  bool make = force || ensured->created;
  if (!make) {
    const bool cert_found = Found(options_.CertFile);
    const bool key_found = Found(options_.KeyFile);
    if (!cert_found || !key_found) {
      make = true;
    } else if (auto pair = LoadKeyPairFiles(options_); !pair) {
      foundation::logger::Error(pair.error());
      make = true;
    } else if (auto needs = serverCertificateNeedsRegeneration(options_, ensured->authority.cert.get(),
                                                               extraDNSNames, extraIPs, now);
               !needs) {
      foundation::logger::Error(needs.error());
      make = true;
    } else {
      make = *needs;
    }
  }
  if (make) LUMORA_TRY(generateServerCertificate(options_, ensured->authority, extraDNSNames, extraIPs, now));
  LUMORA_TRY(loadCertificatesLocked());
  return make;
}

Status CertificateStore::loadCertificatesLocked() {
  auto pair = LoadKeyPairFiles(options_);
  if (!pair) return std::move(pair).error();
  auto der = detail::CertificateDer(pair->cert.get());
  if (!der) return std::move(der).error();
  auto pem = detail::EncodePem(PemBlock{std::string(kCertificateBlock), std::move(*der)});
  if (!pem) return std::move(pem).error();
  // Reloading the same pair keeps the loaded object and its generation.
  if (cert && cert->CertificatePEM() == *pem && EVP_PKEY_eq(cert->KeyHandle(), pair->key.get()) == 1) {
    return Ok();
  }
  auto loaded = std::shared_ptr<const ServerCertificate>(
      new ServerCertificate(pair->cert.release(), pair->key.release(), std::move(*pem), ++generation_));
  std::lock_guard published(loadedMu);
  cert = std::move(loaded);
  return Ok();
}

Result<std::string> CertificateStore::CACertificatePEM() {
  LUMORA_TRY(GenerateCertificates(false));
  return readRegularFile(options_.CAFile);
}

Result<std::string> CertificateStore::CurrentCACertificatePEM() const {
  return readRegularFile(options_.CAFile);
}

Result<std::string> CertificateStore::CurrentServerCertificateSHA256() const {
  auto pem = readRegularFile(options_.CertFile);
  if (!pem) return std::move(pem).error();
  const auto block = detail::DecodeFirstPem(*pem);
  if (!block || block->Type != kCertificateBlock) return Fail(std::string(kInvalidServerCertificatePEM));
  if (auto parsed = detail::ParseCertificate(block->Bytes); !parsed) return std::move(parsed).error();
  return detail::Sha256Hex(block->Bytes);
}

Result<std::shared_ptr<const ServerCertificate>> CertificateStore::currentCertificate() const {
  std::lock_guard lock(loadedMu);
  if (!cert) return Fail(std::string(kTLSCertificateNotLoaded));
  return cert;
}

std::uint64_t CertificateStore::CertificateGeneration() const {
  std::lock_guard lock(loadedMu);
  return cert ? cert->Generation() : 0;
}

Result<Subjects> CertificateStore::certificateSubjects(const std::vector<std::string>& extraDNSNames,
                                                       const std::vector<IpAddress>& extraIPs) const {
  return ComputeSubjects(options_, extraDNSNames, extraIPs);
}

}  // namespace lumora::webserver::certificates
