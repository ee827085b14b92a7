#include "testing/test_cloud/test_ca.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace lumora::testing::test_cloud {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

Error OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return Error(fmt::format("{}: {}", what, text));
}

Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Fail(OpenSslError(fmt::format("extension {}", OBJ_nid2sn(nid))));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(OpenSslError("add extension"));
  return Ok();
}

// A certificate for `key` named `common_name`, valid from an hour ago for a
// week, with a random serial; issuer and extensions are set by the caller.
Result<Cert> NewCert(EVP_PKEY* key, std::string_view common_name) {
  Cert cert(X509_new());
  if (!cert) return Fail(OpenSslError("X509_new"));
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial)) != 1) {
    return Fail(OpenSslError("random serial"));
  }
  serial = (serial >> 1) | 1;  // positive and not zero
  const std::string cn(common_name);
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1) {
    return Fail(OpenSslError("certificate fields"));
  }
  return cert;
}

Status WritePem(const std::filesystem::path& path, X509* first, X509* second, EVP_PKEY* key) {
  Bio bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) return Fail(OpenSslError(fmt::format("open {}", path.string())));
  if ((first != nullptr && PEM_write_bio_X509(bio.get(), first) != 1) ||
      (second != nullptr && PEM_write_bio_X509(bio.get(), second) != 1) ||
      (key != nullptr &&
       PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)) {
    return Fail(OpenSslError(fmt::format("write {}", path.string())));
  }
  return Ok();
}

}  // namespace

struct TestCa::State {
  Pkey key;
  Cert cert;
};

TestCa::TestCa(std::shared_ptr<const State> state, std::filesystem::path dir, std::filesystem::path ca_file)
    : state_(std::move(state)), dir_(std::move(dir)), ca_file_(std::move(ca_file)) {}

Result<TestCa> TestCa::Create(const std::filesystem::path& dir) {
  auto state = std::make_shared<State>();
  state->key.reset(EVP_EC_gen("P-256"));
  if (!state->key) return Fail(OpenSslError("CA key"));
  auto cert = NewCert(state->key.get(), "ZK Lumora Test CA");
  if (!cert) return std::move(cert).error();
  state->cert = std::move(*cert);
  X509* c = state->cert.get();
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return Fail(OpenSslError("issuer"));
  LUMORA_TRY(AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE"));
  LUMORA_TRY(AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign"));
  LUMORA_TRY(AddExtension(c, c, NID_subject_key_identifier, "hash"));
  LUMORA_TRY(AddExtension(c, c, NID_authority_key_identifier, "keyid:always"));
  if (X509_sign(c, state->key.get(), EVP_sha256()) == 0) return Fail(OpenSslError("sign CA"));

  std::filesystem::path ca_file = dir / "ca.pem";
  LUMORA_TRY(WritePem(ca_file, c, nullptr, nullptr));
  return TestCa(std::move(state), dir, std::move(ca_file));
}

Result<IssuedCert> TestCa::IssueServer(std::string_view stem, const std::vector<std::string>& dns_names,
                                       const std::vector<std::string>& ip_addresses) const {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpenSslError("server key"));
  const std::string cn =
      dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses.front()) : dns_names.front();
  auto made = NewCert(key.get(), cn);
  if (!made) return std::move(made).error();
  Cert cert = std::move(*made);
  X509* c = cert.get();
  X509* ca = state_->cert.get();
  if (X509_set_issuer_name(c, X509_get_subject_name(ca)) != 1) return Fail(OpenSslError("issuer"));

  std::string san;
  for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  LUMORA_TRY(AddExtension(c, ca, NID_basic_constraints, "critical,CA:FALSE"));
  LUMORA_TRY(AddExtension(c, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  LUMORA_TRY(AddExtension(c, ca, NID_ext_key_usage, "serverAuth"));
  LUMORA_TRY(AddExtension(c, ca, NID_subject_key_identifier, "hash"));
  LUMORA_TRY(AddExtension(c, ca, NID_authority_key_identifier, "keyid:always"));
  if (!san.empty()) LUMORA_TRY(AddExtension(c, ca, NID_subject_alt_name, san));
  if (X509_sign(c, state_->key.get(), EVP_sha256()) == 0) return Fail(OpenSslError("sign server"));

  IssuedCert out{dir_ / fmt::format("{}.pem", stem), dir_ / fmt::format("{}-key.pem", stem)};
  LUMORA_TRY(WritePem(out.cert_file, c, ca, nullptr));
  LUMORA_TRY(WritePem(out.key_file, nullptr, nullptr, key.get()));
  return out;
}

}  // namespace lumora::testing::test_cloud
