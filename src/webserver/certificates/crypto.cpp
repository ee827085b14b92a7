#include "webserver/certificates/detail/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>

#include <fmt/format.h>

namespace lumora::webserver::certificates::detail {
namespace {

constexpr std::string_view kCertificateBlock = "CERTIFICATE";
constexpr std::string_view kPrivateKeyBlock = "PRIVATE KEY";
constexpr std::string_view kPrivateKeySuffix = " PRIVATE KEY";

const unsigned char* Data(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A read-only memory BIO over the text; texts larger than an int are refused.
Result<BioPtr> MemoryBio(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return Fail("input too large");
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return OpenSslError("creating memory buffer");
  return bio;
}

// Takes the whole content of a memory BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(n));
}

Result<EvpPkeyPtr> DecodeKey(std::string_view der, const char* structure, const char* key_type) {
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return OpenSslError("creating key decoder");
  const unsigned char* p = Data(der);
  std::size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  EvpPkeyPtr key(raw);
  if (ok != 1 || !key) return OpenSslError("failed to parse private key");
  ERR_clear_error();
  if (left != 0) return Fail("trailing data after private key");
  return key;
}

Status AddConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return OpenSslError("building certificate extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpenSslError("adding certificate extension");
  return Ok();
}

Result<ASN1_OCTET_STRING*> NewOctetString(std::string_view bytes) {
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  if (os == nullptr || ASN1_OCTET_STRING_set(os, Data(bytes), static_cast<int>(bytes.size())) != 1) {
    ASN1_OCTET_STRING_free(os);
    return OpenSslError("building octet string");
  }
  return os;
}

bool IsIa5(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}

Status AddSubjectAltNames(X509* cert, const CertificateTemplate& tmpl) {
  if (tmpl.DNSNames.empty() && tmpl.IPAddresses.empty()) return Ok();
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  if (names == nullptr) return OpenSslError("building subject alternative names");
  auto push = [&](int type, ASN1_STRING* value) -> Status {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_STRING_free(value);
      return OpenSslError("building subject alternative name");
    }
    GENERAL_NAME_set0_value(gn, type, value);
    if (sk_GENERAL_NAME_push(names, gn) <= 0) {
      GENERAL_NAME_free(gn);
      return OpenSslError("building subject alternative names");
    }
    return Ok();
  };
  Status status = Ok();
  for (const std::string& dns : tmpl.DNSNames) {
    if (!IsIa5(dns)) {
      status = Fail(fmt::format("DNS name \"{}\" cannot be encoded as an IA5String", dns));
      break;
    }
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (ia5 == nullptr || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(ia5);
      status = OpenSslError("building DNS name");
      break;
    }
    status = push(GEN_DNS, ia5);
    if (!status) break;
  }
  for (std::size_t i = 0; status && i < tmpl.IPAddresses.size(); ++i) {
    const auto bytes = tmpl.IPAddresses[i].Bytes();
    auto os = NewOctetString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!os) {
      status = std::move(os).error();
      break;
    }
    status = push(GEN_IPADD, *os);
  }
  if (status && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) != 1) {
    status = OpenSslError("adding subject alternative names");
  }
  GENERAL_NAMES_free(names);
  return status;
}

Status AddKeyIdentifiers(X509* cert, const CertificateTemplate& tmpl) {
  auto ski = NewOctetString(tmpl.SubjectKeyId);
  if (!ski) return std::move(ski).error();
  const int ski_ok = X509_add1_ext_i2d(cert, NID_subject_key_identifier, *ski, 0, X509V3_ADD_DEFAULT);
  ASN1_OCTET_STRING_free(*ski);
  if (ski_ok != 1) return OpenSslError("adding subject key identifier");

  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  if (akid == nullptr) return OpenSslError("building authority key identifier");
  auto keyid = NewOctetString(tmpl.AuthorityKeyId);
  if (!keyid) {
    AUTHORITY_KEYID_free(akid);
    return std::move(keyid).error();
  }
  akid->keyid = *keyid;
  const int akid_ok = X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
  AUTHORITY_KEYID_free(akid);
  if (akid_ok != 1) return OpenSslError("adding authority key identifier");
  return Ok();
}

}  // namespace

Error OpenSslError(std::string_view context) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  if (reason == nullptr) return Error(std::string(context));
  return Error(fmt::format("{}: {}", context, reason));
}

Result<std::string> EncodePem(const PemBlock& block) {
  if (block.Bytes.size() > static_cast<std::size_t>(LONG_MAX)) return Fail("PEM block too large");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return OpenSslError("creating memory buffer");
  if (PEM_write_bio(bio.get(), block.Type.c_str(), "", Data(block.Bytes),
                    static_cast<long>(block.Bytes.size())) <= 0) {
    return OpenSslError("encoding PEM");
  }
  return BioText(bio.get());
}

namespace {

std::optional<PemBlock> ReadPem(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

}  // namespace

std::optional<PemBlock> DecodeFirstPem(std::string_view text) {
  auto bio = MemoryBio(text);
  if (!bio) return std::nullopt;
  return ReadPem(bio->get());
}

std::vector<PemBlock> DecodeAllPem(std::string_view text) {
  std::vector<PemBlock> out;
  auto bio = MemoryBio(text);
  if (!bio) return out;
  while (auto block = ReadPem(bio->get())) out.push_back(std::move(*block));
  return out;
}

Result<X509Ptr> ParseCertificate(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return Fail("certificate too large");
  const unsigned char* p = Data(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return OpenSslError("failed to parse certificate");
  if (p != Data(der) + der.size()) return Fail("trailing data after certificate");
  return cert;
}

Result<std::string> CertificateDer(X509* cert) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  if (n <= 0) return OpenSslError("encoding certificate");
  std::string der(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return der;
}

Result<EvpPkeyPtr> ParsePrivateKey(std::string_view der) {
  if (auto rsa = DecodeKey(der, "type-specific", "RSA")) return rsa;
  auto key = DecodeKey(der, "PrivateKeyInfo", nullptr);
  if (!key) return key;
  if (EVP_PKEY_can_sign(key->get()) != 1) {
    ERR_clear_error();
    return Fail("private key cannot sign");
  }
  return key;
}

Result<std::string> RsaPrivateKeyDer(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Fail("not an RSA key");
  // For an RSA key the type-specific form is PKCS#1 RSAPrivateKey.
  unsigned char* buf = nullptr;
  const int n = i2d_PrivateKey(key, &buf);
  if (n <= 0) return OpenSslError("encoding private key");
  std::string der(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_clear_free(buf, static_cast<std::size_t>(n));
  return der;
}

Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  for (const PemBlock& block : DecodeAllPem(cert_pem)) {
    if (block.Type != kCertificateBlock) continue;
    auto cert = ParseCertificate(block.Bytes);
    if (!cert) return std::move(cert).error();
    pair.cert = std::move(*cert);
    break;
  }
  if (!pair.cert) return Fail("failed to find certificate PEM data in certificate input");
  for (const PemBlock& block : DecodeAllPem(key_pem)) {
    if (block.Type != kPrivateKeyBlock && !block.Type.ends_with(kPrivateKeySuffix)) continue;
    auto key = ParsePrivateKey(block.Bytes);
    if (!key) return std::move(key).error();
    pair.key = std::move(*key);
    break;
  }
  if (!pair.key) return Fail("failed to find private key PEM data in key input");
  const EVP_PKEY* pub = X509_get0_pubkey(pair.cert.get());
  if (pub == nullptr || EVP_PKEY_eq(pub, pair.key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  return pair;
}

Result<EvpPkeyPtr> GenerateRsaKey(int bits) {
  EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) return OpenSslError("generating RSA key");
  return key;
}

Result<std::string> PublicKeyId(EVP_PKEY* key) {
  unsigned char* spki = nullptr;
  const int n = i2d_PUBKEY(key, &spki);
  if (n <= 0) return OpenSslError("encoding public key");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  const int ok = EVP_Digest(spki, static_cast<std::size_t>(n), md, &md_len, EVP_sha1(), nullptr);
  OPENSSL_free(spki);
  if (ok != 1) return OpenSslError("hashing public key");
  return std::string(reinterpret_cast<const char*>(md), md_len);
}

Result<std::string> RandomSerial() {
  std::string serial(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(serial.data()), static_cast<int>(serial.size())) != 1) {
    return OpenSslError("generating serial number");
  }
  return serial;
}

Result<std::string> Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &md_len, EVP_sha256(), nullptr) != 1) {
    return OpenSslError("hashing");
  }
  std::string hex;
  hex.reserve(md_len * 2);
  for (unsigned int i = 0; i < md_len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Result<X509NamePtr> BuildName(const NameFields& fields) {
  X509NamePtr name(X509_NAME_new());
  if (!name) return OpenSslError("building name");
  const std::pair<int, const std::string*> entries[] = {
      {NID_countryName, &fields.Country},
      {NID_stateOrProvinceName, &fields.Province},
      {NID_localityName, &fields.Locality},
      {NID_organizationName, &fields.Organization},
      {NID_organizationalUnitName, &fields.OrganizationalUnit},
      {NID_commonName, &fields.CommonName},
  };
  for (const auto& [nid, value] : entries) {
    if (value->empty()) continue;
    if (X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8, Data(*value),
                                   static_cast<int>(value->size()), -1, 0) != 1) {
      return OpenSslError("building name");
    }
  }
  return name;
}

Result<X509Ptr> BuildCertificate(const CertificateTemplate& tmpl, EVP_PKEY* signer) {
  X509Ptr cert(X509_new());
  if (!cert) return OpenSslError("creating certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return OpenSslError("setting certificate version");

  BIGNUM* serial = BN_bin2bn(Data(tmpl.Serial), static_cast<int>(tmpl.Serial.size()), nullptr);
  const bool serial_ok = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  if (!serial_ok) return OpenSslError("setting serial number");

  if (X509_set_subject_name(cert.get(), tmpl.Subject) != 1 ||
      X509_set_issuer_name(cert.get(), tmpl.Issuer) != 1) {
    return OpenSslError("setting certificate names");
  }
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), tmpl.NotBefore) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), tmpl.NotAfter) == nullptr) {
    return OpenSslError("setting certificate validity");
  }
  if (X509_set_pubkey(cert.get(), tmpl.PublicKey) != 1) return OpenSslError("setting certificate key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, cert.get(), nullptr, nullptr, 0);
  if (tmpl.IsCA) {
    LUMORA_TRY(AddConfExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
    LUMORA_TRY(AddConfExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign"));
  } else {
    LUMORA_TRY(AddConfExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE"));
    LUMORA_TRY(
        AddConfExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment"));
    LUMORA_TRY(AddConfExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth"));
  }
  LUMORA_TRY(AddKeyIdentifiers(cert.get(), tmpl));
  if (!tmpl.IsCA) LUMORA_TRY(AddSubjectAltNames(cert.get(), tmpl));

  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return OpenSslError("signing certificate");
  return cert;
}

bool CurrentlyValid(const X509* cert, std::time_t now) {
  const int start = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), now);
  const int end = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), now);
  ERR_clear_error();
  if (start == -2 || end == -2) return false;
  return start <= 0 && end >= 0;
}

bool IsSigningCA(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  ERR_clear_error();
  if ((flags & EXFLAG_CA) == 0 || (flags & EXFLAG_KUSAGE) == 0) return false;
  return (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN) != 0;
}

Status CheckSignatureFrom(X509* cert, X509* issuer) {
  EVP_PKEY* pub = X509_get0_pubkey(issuer);
  if (pub == nullptr) return OpenSslError("reading issuer key");
  if (X509_verify(cert, pub) != 1) return OpenSslError("signature verification failed");
  return Ok();
}

bool MatchesHostname(X509* cert, std::string_view name) {
  const int r =
      X509_check_host(cert, name.data(), name.size(),
                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  ERR_clear_error();
  return r == 1;
}

bool MatchesIp(X509* cert, const IpAddress& ip) {
  const auto bytes = ip.Bytes();
  const int r = X509_check_ip(cert, bytes.data(), bytes.size(), 0);
  ERR_clear_error();
  return r == 1;
}

}  // namespace lumora::webserver::certificates::detail
