#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/certificates/certificate_store.hpp"
#include "webserver/certificates/detail/crypto.hpp"
#include "webserver/certificates/files.hpp"
#include "webserver/certificates/host_info.hpp"
#include "webserver/certificates/ip_address.hpp"

namespace lumora::webserver::certificates {
namespace {

namespace fs = std::filesystem;
using detail::EvpPkeyPtr;
using detail::X509Ptr;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::fake_clock::FakeClock;

// ---------------------------------------------------------------- helpers

using testing::test_support::ReadFile;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

// The shared logger's lines while it lives, as "info: <message>" or
// "error: <message>".
class LevelLines {
 public:
  // The lines logged since the last call, oldest first.
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    for (std::string line : capture_.TakeWrites()) lines.push_back(LevelAndMessage(std::move(line)));
    return lines;
  }

 private:
  // Keeps the text after the level label of a logged line.
  static std::string LevelAndMessage(std::string line) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    for (std::string_view label : {" info: ", " error: "}) {
      const auto at = line.find(label);
      if (at != std::string::npos) {
        std::string message = line.substr(at + label.size());
        message.erase(0, message.find_first_not_of(' '));
        return std::string(label.substr(1, label.size() - 3)) + ": " + message;
      }
    }
    return line;
  }

  testing::test_support::LogCapture capture_;
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> DirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

IpAddress Ip(std::string_view text) {
  auto ip = IpAddress::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IpAddress());
}

std::time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

std::vector<PemBlock> PemBlocks(const fs::path& p) { return detail::DecodeAllPem(ReadFile(p)); }

X509Ptr LoadCert(const fs::path& p) {
  auto block = detail::DecodeFirstPem(ReadFile(p));
  if (!block) {
    ADD_FAILURE() << "no PEM block in " << p;
    return nullptr;
  }
  auto cert = detail::ParseCertificate(block->Bytes);
  if (!cert) {
    ADD_FAILURE() << cert.error().message();
    return nullptr;
  }
  return std::move(*cert);
}

std::string Serial(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

std::string NameEntry(const X509_NAME* name, int nid) {
  const int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return "<absent>";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// "DNS:<name>", "IP:<v4>" for a 4-byte entry, "IP6:<v6>" for a 16-byte one.
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName))));
    } else if (gn->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(gn->d.iPAddress);
      const int len = ASN1_STRING_length(gn->d.iPAddress);
      char text[64] = {};
      inet_ntop(len == 4 ? AF_INET : AF_INET6, b, text, sizeof(text));
      out.push_back((len == 4 ? "IP:" : "IP6:") + std::string(text));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string OctetBytes(const ASN1_OCTET_STRING* os) {
  if (os == nullptr) return "<absent>";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(os)),
                     static_cast<std::size_t>(ASN1_STRING_length(os)));
}

std::string Sha1OfSpki(X509* cert) {
  unsigned char* spki = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &spki);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(spki, static_cast<std::size_t>(n), md, &len, EVP_sha1(), nullptr);
  OPENSSL_free(spki);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// The key file's single block decoded strictly as PKCS#1 RSAPrivateKey.
EvpPkeyPtr DecodePkcs1(const fs::path& p) {
  auto block = detail::DecodeFirstPem(ReadFile(p));
  if (!block) return nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const auto* data = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  std::size_t len = block->Bytes.size();
  OSSL_DECODER_from_data(ctx, &data, &len);
  OSSL_DECODER_CTX_free(ctx);
  ERR_clear_error();
  return EvpPkeyPtr(key);
}

// Runs a program from an argument vector with a deadline; its standard
// output and error together, and its exit status (-1 when killed).
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult RunProgram(std::vector<std::string> args,
                     std::chrono::seconds deadline = std::chrono::seconds(30)) {
  RunResult result;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return result;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(pipefd[0], buf, sizeof(buf));
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

// ---------------------------------------------------------------- fixture

// A data directory that does not exist yet, and machine facts the test can
// change between calls.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(027);
    data_ = tmp_.path() / "data";
  }
  void TearDown() override { ::umask(old_umask_); }

  Options MakeOptions() {
    Options o;
    o.CertFile = (data_ / "cert.crt").string();
    o.KeyFile = (data_ / "key.pem").string();
    o.CAFile = (data_ / "ca.crt").string();
    o.CAKeyFile = (data_ / "ca.key").string();
    o.locality = "Trento";
    o.province = "TN";
    o.hostname = [this]() -> Result<std::string> {
      if (hostname_fails_) return Fail("hostname unavailable");
      return hostname_;
    };
    o.interface_addresses = [this]() -> Result<std::vector<IpAddress>> {
      if (addresses_fail_) return Fail("interfaces unavailable");
      return addresses_;
    };
    o.clock = clock_;
    return o;
  }

  fs::path file(std::string_view name) const { return data_ / name; }

  TempDir tmp_;
  fs::path data_;
  LevelLines log_;
  mode_t old_umask_ = 0;
  std::string hostname_ = "panel-7";
  bool hostname_fails_ = false;
  std::vector<IpAddress> addresses_ = {Ip("127.0.0.1"), Ip("192.0.2.10"), Ip("fe80::1"), Ip("::1")};
  bool addresses_fail_ = false;
  // The calendar time the store sees; moved with SetNow.
  std::time_t now_ = std::time(nullptr);
  std::shared_ptr<FakeClock> clock_ = [this] {
    auto fake = std::make_shared<FakeClock>();
    fake->SetWallNow(std::chrono::system_clock::from_time_t(now_));
    return fake;
  }();

  void SetNow(std::time_t t) {
    now_ = t;
    clock_->SetWallNow(std::chrono::system_clock::from_time_t(t));
  }
};

// ---------------------------------------------------------------- first start

TEST_F(StoreTest, EmptyDataDirectoryGetsAuthorityAndServerCertificate) {
  // A leap day: ten and one calendar years later fall on 1 March.
  SetNow(Utc(2024, 2, 29, 10, 0, 0));
  Options options = MakeOptions();
  options.Host = "192.0.2.1";
  CertificateStore store(options);

  auto made = store.GenerateCertificatesChangedForSubjects(false, {"panel.example", "localhost"},
                                                           {Ip("198.51.100.7"), Ip("127.0.0.1")});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_THAT(log_.Take(), IsEmpty()) << "a missing authority is made without a log line";

  // Files, modes, one PEM block each, nothing else left in the directory.
  EXPECT_THAT(DirEntries(data_), ElementsAre("ca.crt", "ca.key", "cert.crt", "key.pem"));
  EXPECT_EQ(ModeOf(data_), 0770u);
  EXPECT_EQ(ModeOf(file("ca.crt")), 0664u);
  EXPECT_EQ(ModeOf(file("ca.key")), 0660u);
  EXPECT_EQ(ModeOf(file("cert.crt")), 0664u);
  EXPECT_EQ(ModeOf(file("key.pem")), 0660u);
  for (auto [name, type] : {std::pair{"ca.crt", "CERTIFICATE"}, std::pair{"ca.key", "RSA PRIVATE KEY"},
                            std::pair{"cert.crt", "CERTIFICATE"}, std::pair{"key.pem", "RSA PRIVATE KEY"}}) {
    const auto blocks = PemBlocks(file(name));
    ASSERT_EQ(blocks.size(), 1u) << name;
    EXPECT_EQ(blocks[0].Type, type) << name;
  }

  // The authority.
  X509Ptr ca = LoadCert(file("ca.crt"));
  ASSERT_TRUE(ca);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(ca.get())), 3072);
  const X509_NAME* ca_name = X509_get_subject_name(ca.get());
  EXPECT_EQ(NameEntry(ca_name, NID_countryName), "IT");
  EXPECT_EQ(NameEntry(ca_name, NID_organizationName), "Orvanta S.r.l.");
  EXPECT_EQ(NameEntry(ca_name, NID_organizationalUnitName), "ZK Lumora Runtime");
  EXPECT_EQ(NameEntry(ca_name, NID_localityName), "Trento");
  EXPECT_EQ(NameEntry(ca_name, NID_stateOrProvinceName), "TN");
  EXPECT_EQ(NameEntry(ca_name, NID_commonName), "ZK Lumora Runtime Local CA");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(ca.get()), ca_name), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(ca.get()), Utc(2024, 2, 29, 9, 59, 0)), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(ca.get()), Utc(2034, 3, 1, 10, 0, 0)), 0);
  {
    int critical = 0;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(ca.get(), NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_NE(bc->ca, 0);
    ASSERT_NE(bc->pathlen, nullptr) << "path length 0 must be written out";
    EXPECT_EQ(ASN1_INTEGER_get(bc->pathlen), 0);
    BASIC_CONSTRAINTS_free(bc);
  }
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  const std::string ca_key_id = Sha1OfSpki(ca.get());
  EXPECT_EQ(ca_key_id.size(), 20u);
  EXPECT_EQ(OctetBytes(X509_get0_subject_key_id(ca.get())), ca_key_id);
  EXPECT_EQ(OctetBytes(X509_get0_authority_key_id(ca.get())), ca_key_id);
  EXPECT_EQ(X509_verify(ca.get(), X509_get0_pubkey(ca.get())), 1) << "self-signed";
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(ca.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  // The server certificate.
  X509Ptr leaf = LoadCert(file("cert.crt"));
  ASSERT_TRUE(leaf);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(leaf.get())), 2048);
  const X509_NAME* leaf_name = X509_get_subject_name(leaf.get());
  EXPECT_EQ(NameEntry(leaf_name, NID_commonName), "panel-7: ZK Lumora Runtime");
  EXPECT_EQ(NameEntry(leaf_name, NID_organizationName), "Orvanta S.r.l.");
  EXPECT_EQ(NameEntry(leaf_name, NID_organizationalUnitName), "ZK Lumora Runtime");
  EXPECT_EQ(NameEntry(leaf_name, NID_countryName), "IT");
  EXPECT_EQ(NameEntry(leaf_name, NID_localityName), "Trento");
  EXPECT_EQ(NameEntry(leaf_name, NID_stateOrProvinceName), "TN");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf.get()), ca_name), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(leaf.get()), Utc(2024, 2, 29, 9, 59, 0)), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf.get()), Utc(2025, 3, 1, 10, 0, 0)), 0);
  {
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(leaf.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(bc, nullptr) << "basic constraints must be present";
    EXPECT_EQ(bc->ca, 0);
    BASIC_CONSTRAINTS_free(bc);
  }
  EXPECT_EQ(X509_get_key_usage(leaf.get()),
            static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(OctetBytes(X509_get0_subject_key_id(leaf.get())), Sha1OfSpki(leaf.get()));
  EXPECT_EQ(OctetBytes(X509_get0_authority_key_id(leaf.get())), ca_key_id);
  EXPECT_NE(Serial(leaf.get()), Serial(ca.get()));
  EXPECT_THAT(
      AltNames(leaf.get()),
      ElementsAre("DNS:localhost", "DNS:panel-7", "DNS:panel-7.local", "DNS:panel.example", "IP:192.0.2.1",
                  "IP:127.0.0.1", "IP6:::1", "IP:198.51.100.7", "IP:192.0.2.10", "IP6:fe80::1"));

  // Keys are PKCS#1 and belong to their certificates.
  EvpPkeyPtr ca_key = DecodePkcs1(file("ca.key"));
  ASSERT_TRUE(ca_key) << "ca.key is not PKCS#1";
  EXPECT_EQ(EVP_PKEY_eq(ca_key.get(), X509_get0_pubkey(ca.get())), 1);
  EvpPkeyPtr leaf_key = DecodePkcs1(file("key.pem"));
  ASSERT_TRUE(leaf_key) << "key.pem is not PKCS#1";
  EXPECT_EQ(EVP_PKEY_eq(leaf_key.get(), X509_get0_pubkey(leaf.get())), 1);

  // The command-line tool accepts the chain as a TLS server chain.
  const RunResult verify =
      RunProgram({"openssl", "verify", "-attime", std::to_string(now_), "-purpose", "sslserver", "-CAfile",
                  file("ca.crt").string(), file("cert.crt").string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, file("cert.crt").string() + ": OK\n");

  // Loaded, and read back by the other operations.
  auto current = store.currentCertificate();
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(Serial((*current)->X509Handle()), Serial(leaf.get()));
  EXPECT_EQ((*current)->Generation(), 1u);
  EXPECT_EQ((*current)->CertificatePEM(), ReadFile(file("cert.crt")));
  auto der = detail::CertificateDer(leaf.get());
  ASSERT_TRUE(der);
  auto fingerprint = store.CurrentServerCertificateSHA256();
  ASSERT_TRUE(fingerprint) << fingerprint.error().message();
  EXPECT_EQ(*fingerprint, *detail::Sha256Hex(*der));
  EXPECT_EQ(fingerprint->size(), 64u);
  auto ca_pem = store.CACertificatePEM();
  ASSERT_TRUE(ca_pem) << ca_pem.error().message();
  EXPECT_EQ(*ca_pem, ReadFile(file("ca.crt")));

  // A second check with the same subjects keeps everything.
  const std::string cert_before = ReadFile(file("cert.crt"));
  made = store.GenerateCertificatesChangedForSubjects(false, {"panel.example"}, {Ip("198.51.100.7")});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(*made);
  EXPECT_EQ(ReadFile(file("cert.crt")), cert_before);
  EXPECT_EQ(store.CertificateGeneration(), 1u);

  // Keys rewritten as PKCS#8 are still accepted as they are.
  for (auto [name, key] : {std::pair{"ca.key", ca_key.get()}, std::pair{"key.pem", leaf_key.get()}}) {
    detail::BioPtr bio(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    WriteFile(file(name), std::string_view(data, static_cast<std::size_t>(n)));
    ASSERT_EQ(PemBlocks(file(name)).at(0).Type, "PRIVATE KEY");
  }
  made = store.GenerateCertificatesChangedForSubjects(false, {"panel.example"}, {Ip("198.51.100.7")});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(*made);
  EXPECT_THAT(log_.Take(), IsEmpty());
  EXPECT_EQ(ReadFile(file("cert.crt")), cert_before);
}

// ---------------------------------------------------------------- regeneration

// One authority, then one change at a time; each row says whether a new
// server certificate is made and which line explains it.
TEST_F(StoreTest, ServerCertificateIsReplacedForEachReason) {
  const std::time_t start = now_;
  CertificateStore store(MakeOptions());
  ASSERT_TRUE(store.GenerateCertificates(false));
  const std::string ca_text = ReadFile(file("ca.crt"));
  log_.Take();

  std::vector<std::string> extra_dns;
  std::vector<IpAddress> extra_ips;
  struct Step {
    std::string what;
    std::function<void()> change;
    bool force;
    bool regenerated;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"new interface address",
       [&] { addresses_.push_back(Ip("192.0.2.44")); },
       false,
       true,
       {"info: Regenerating local server certificate: missing IP subject 192.0.2.44"}},
      {"address gone", [&] { addresses_.pop_back(); }, false, false, {}},
      {"host name changed",
       [&] { hostname_ = "panel-8"; },
       false,
       true,
       {"info: Regenerating local server certificate: missing DNS subject panel-8"}},
      {"extra DNS name",
       [&] { extra_dns = {"kiosk.example"}; },
       false,
       true,
       {"info: Regenerating local server certificate: missing DNS subject kiosk.example"}},
      {"extra DNS name dropped", [&] { extra_dns.clear(); }, false, false, {}},
      {"extra IPv6 address",
       [&] { extra_ips = {Ip("2001:db8::7")}; },
       false,
       true,
       {"info: Regenerating local server certificate: missing IP subject 2001:db8::7"}},
      {"forced", [] {}, true, true, {}},
      {"certificate file damaged",
       [&] { WriteFile(file("cert.crt"), "not a certificate\n"); },
       false,
       true,
       {"error: failed to find certificate PEM data in certificate input"}},
      {"key file removed", [&] { fs::remove(file("key.pem")); }, false, true, {}},
      {"expired",
       [&] { SetNow(start + 2 * 366 * 24 * 3600); },
       false,
       true,
       {"info: Regenerating local server certificate: certificate is not currently valid"}},
      {"not yet valid",
       [&] { SetNow(start); },
       false,
       true,
       {"info: Regenerating local server certificate: certificate is not currently valid"}},
  };

  std::uint64_t generation = store.CertificateGeneration();
  ASSERT_EQ(generation, 1u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const std::string before = ReadFile(file("cert.crt"));
    auto made = store.GenerateCertificatesChangedForSubjects(step.force, extra_dns, extra_ips);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, step.regenerated);
    EXPECT_THAT(log_.Take(), ElementsAreArray(step.lines));
    if (step.regenerated) {
      ++generation;
      EXPECT_NE(ReadFile(file("cert.crt")), before);
    } else {
      EXPECT_EQ(ReadFile(file("cert.crt")), before);
    }
    EXPECT_EQ(store.CertificateGeneration(), generation);
    // Whatever happened, the loaded certificate is the one on disk and
    // covers every subject.
    auto current = store.currentCertificate();
    ASSERT_TRUE(current);
    EXPECT_EQ((*current)->CertificatePEM(), ReadFile(file("cert.crt")));
    auto subjects = store.certificateSubjects(extra_dns, extra_ips);
    ASSERT_TRUE(subjects);
    for (const auto& name : subjects->DNSNames) {
      EXPECT_EQ(X509_check_host((*current)->X509Handle(), name.c_str(), name.size(), 0, nullptr), 1) << name;
    }
  }
  X509Ptr leaf = LoadCert(file("cert.crt"));
  EXPECT_EQ(NameEntry(X509_get_subject_name(leaf.get()), NID_commonName), "panel-8: ZK Lumora Runtime");
  EXPECT_EQ(ReadFile(file("ca.crt")), ca_text) << "server problems never replace the authority";
}

TEST_F(StoreTest, AuthorityIsReplacedWhenUnusable) {
  CertificateStore store(MakeOptions());
  ASSERT_TRUE(store.GenerateCertificates(false));
  const std::string first_cert = ReadFile(file("cert.crt"));
  const std::string first_key = ReadFile(file("key.pem"));
  log_.Take();

  auto check = [&](std::string_view expected_line) {
    const std::string ca_before = ReadFile(file("ca.crt"));
    auto made = store.GenerateCertificatesChangedForSubjects(false, {}, {});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(*made);
    const auto lines = log_.Take();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], StartsWith(expected_line));
    // The new server certificate belongs to the authority now on disk.
    X509Ptr ca = LoadCert(file("ca.crt"));
    X509Ptr leaf = LoadCert(file("cert.crt"));
    ASSERT_TRUE(ca && leaf);
    EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(ca.get())), 1);
    EXPECT_EQ(ModeOf(file("ca.key")), 0660u);
  };

  {
    SCOPED_TRACE("a certificate that is not a CA");
    fs::copy_file(file("cert.crt"), file("ca.crt"), fs::copy_options::overwrite_existing);
    fs::copy_file(file("key.pem"), file("ca.key"), fs::copy_options::overwrite_existing);
    check(
        "info: Regenerating local certificate authority: certificate authority invalid: certificate is not a "
        "signing CA");
  }
  {
    SCOPED_TRACE("a server certificate of the previous authority");
    WriteFile(file("cert.crt"), first_cert);
    WriteFile(file("key.pem"), first_key);
    auto made = store.GenerateCertificatesChangedForSubjects(false, {}, {});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(*made);
    const auto lines = log_.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                StartsWith("info: Regenerating local server certificate: certificate is not signed by "
                           "the current local CA: "));
  }
  {
    SCOPED_TRACE("first block of the authority file is not a certificate");
    WriteFile(file("ca.crt"), ReadFile(file("ca.key")) + ReadFile(file("ca.crt")));
    check(
        "info: Regenerating local certificate authority: certificate authority invalid: invalid CA "
        "certificate PEM");
  }
  {
    SCOPED_TRACE("an authority ten years old");
    SetNow(now_ + 10 * 366 * 24 * 3600);
    check(
        "info: Regenerating local certificate authority: certificate authority invalid: certificate is not "
        "currently valid");
    X509Ptr ca = LoadCert(file("ca.crt"));
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(ca.get()), now_ - 60), 0);
  }
}

// ---------------------------------------------------------------- refusals

TEST_F(StoreTest, UnreadableAuthorityStopsWithoutTouchingFiles) {
  struct Case {
    std::string what;
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const fs::path elsewhere = tmp_.path() / "elsewhere.pem";
  WriteFile(elsewhere, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  const std::vector<Case> cases = {
      {"symbolic link", "ca.crt", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); },
       "refusing symlink file: "},
      {"dangling symbolic link", "ca.key",
       [&](const fs::path& p) { fs::create_symlink(tmp_.path() / "gone", p); }, "refusing symlink file: "},
      {"directory", "ca.crt", [](const fs::path& p) { fs::create_directory(p); },
       "expected file but found directory: "},
      {"FIFO", "ca.key", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "expected regular file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_);
    fs::create_directory(data_);
    if (c.name == "ca.key") WriteFile(file("ca.crt"), "placeholder\n");
    c.make(file(c.name));
    const auto before = DirEntries(data_);

    CertificateStore store(MakeOptions());
    Status status = store.GenerateCertificates(false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message + file(c.name).string());
    EXPECT_EQ(DirEntries(data_), before) << "nothing may be written";
    auto current = store.currentCertificate();
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().message(), "TLS certificate is not loaded");
    auto pem = store.CACertificatePEM();
    ASSERT_FALSE(pem);
    EXPECT_EQ(pem.error().message(), status.error().message());
  }
  EXPECT_EQ(ReadFile(elsewhere), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
}

TEST_F(StoreTest, ServerFilesBehindSymbolicLinksAreNeverWritten) {
  CertificateStore store(MakeOptions());
  ASSERT_TRUE(store.GenerateCertificates(false));
  auto loaded = store.currentCertificate();
  ASSERT_TRUE(loaded);
  const std::string loaded_pem = (*loaded)->CertificatePEM();
  log_.Take();

  for (const std::string name : {"cert.crt", "key.pem"}) {
    SCOPED_TRACE(name);
    const fs::path target = tmp_.path() / ("target-" + name);
    fs::copy_file(file(name), target, fs::copy_options::overwrite_existing);
    fs::remove(file(name));
    fs::create_symlink(target, file(name));
    const std::string target_text = ReadFile(target);

    Status status = store.GenerateCertificates(false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "refusing symlink file: " + file(name).string());
    EXPECT_TRUE(fs::is_symlink(file(name)));
    EXPECT_EQ(fs::read_symlink(file(name)), target);
    EXPECT_EQ(ReadFile(target), target_text);
    // The reading side said why before the write was refused.
    EXPECT_THAT(log_.Take(), ElementsAre("error: refusing symlink file: " + file(name).string()));
    // The certificate loaded before stays in use.
    auto current = store.currentCertificate();
    ASSERT_TRUE(current);
    EXPECT_EQ((*current)->CertificatePEM(), loaded_pem);
    EXPECT_EQ((*current)->Generation(), 1u);

    fs::remove(file(name));
    fs::copy_file(target, file(name));
  }
  const auto leftovers = DirEntries(data_);
  EXPECT_THAT(leftovers, ElementsAre("ca.crt", "ca.key", "cert.crt", "key.pem")) << "temporary files left";
}

// ---------------------------------------------------------------- TLS use

struct Handshake {
  bool ok = false;
  X509Ptr peer;
  long verify = -1;
};

// A TLS 1.2+ handshake over an in-memory pipe: the server takes its
// certificate from the store at handshake time, the client trusts only
// ca.crt and checks the name "localhost".
Handshake DoHandshake(const CertificateStore& store, const fs::path& ca_file) {
  Handshake out;
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_cert_cb(
      sctx,
      [](SSL* ssl, void* arg) -> int {
        auto current = static_cast<const CertificateStore*>(arg)->currentCertificate();
        if (!current) return 0;
        return SSL_use_certificate(ssl, (*current)->X509Handle()) == 1 &&
                       SSL_use_PrivateKey(ssl, (*current)->KeyHandle()) == 1
                   ? 1
                   : 0;
      },
      const_cast<CertificateStore*>(&store));
  SSL_CTX_load_verify_locations(cctx, ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  SSL* client = SSL_new(cctx);
  SSL* server = SSL_new(sctx);
  SSL_set1_host(client, "localhost");
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool client_done = false;
  bool server_done = false;
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(client);
      if (r == 1) {
        client_done = true;
      } else if (const int e = SSL_get_error(client, r);
                 e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        break;
      }
    }
    if (!server_done) {
      const int r = SSL_do_handshake(server);
      if (r == 1) {
        server_done = true;
      } else if (const int e = SSL_get_error(server, r);
                 e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        break;
      }
    }
  }
  out.ok = client_done && server_done;
  out.verify = SSL_get_verify_result(client);
  if (X509* peer = SSL_get1_peer_certificate(client)) out.peer.reset(peer);
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return out;
}

TEST_F(StoreTest, NewHandshakesGetTheRegeneratedCertificateWithoutRestart) {
  CertificateStore store(MakeOptions());
  EXPECT_EQ(store.CertificateGeneration(), 0u);
  EXPECT_FALSE(DoHandshake(store, file("ca.crt")).ok) << "no certificate loaded yet";

  ASSERT_TRUE(store.GenerateCertificates(false));
  Handshake first = DoHandshake(store, file("ca.crt"));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.verify, X509_V_OK);
  ASSERT_TRUE(first.peer);
  auto held = store.currentCertificate();
  ASSERT_TRUE(held);
  EXPECT_EQ(Serial(first.peer.get()), Serial((*held)->X509Handle()));

  ASSERT_TRUE(store.GenerateCertificates(true));
  EXPECT_EQ(store.CertificateGeneration(), 2u);
  Handshake second = DoHandshake(store, file("ca.crt"));
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.verify, X509_V_OK);
  ASSERT_TRUE(second.peer);
  EXPECT_NE(Serial(second.peer.get()), Serial(first.peer.get()));
  EXPECT_EQ(Serial(second.peer.get()), Serial(LoadCert(file("cert.crt")).get()));
  // A holder of the old object still has a usable certificate and key.
  EXPECT_EQ(Serial((*held)->X509Handle()), Serial(first.peer.get()));
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey((*held)->X509Handle()), (*held)->KeyHandle()), 1);
  EXPECT_EQ((*held)->Generation(), 1u);
}

// ---------------------------------------------------------------- subjects

TEST_F(StoreTest, SubjectSetOrderDuplicatesAndFailures) {
  auto texts = [](const Subjects& s) {
    std::vector<std::string> out;
    for (const auto& d : s.DNSNames) out.push_back("DNS:" + d);
    for (const auto& ip : s.IPs) out.push_back((ip.IsV4() ? "IP:" : "IP6:") + ip.ToString());
    return out;
  };
  {
    SCOPED_TRACE("Host as a name, repeats and empty entries");
    Options o = MakeOptions();
    o.Host = "device.lan";
    addresses_ = {Ip("::1"), Ip("192.0.2.10"), Ip("::ffff:192.0.2.10"), Ip("fe80::1")};
    CertificateStore store(o);
    auto s = store.certificateSubjects({"localhost", "", "device.lan", "a.example"},
                                       {IpAddress(), Ip("127.0.0.1"), Ip("198.51.100.1")});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_THAT(texts(*s), ElementsAre("DNS:localhost", "DNS:panel-7", "DNS:panel-7.local", "DNS:device.lan",
                                       "DNS:a.example", "IP:127.0.0.1", "IP6:::1", "IP:198.51.100.1",
                                       "IP:192.0.2.10", "IP6:fe80::1"));
  }
  {
    SCOPED_TRACE("Host as an IPv4-mapped address, no host name");
    Options o = MakeOptions();
    o.Host = "::ffff:192.0.2.5";
    hostname_ = "";
    addresses_ = {};
    CertificateStore store(o);
    auto s = store.certificateSubjects({}, {});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_THAT(texts(*s), ElementsAre("DNS:localhost", "IP:192.0.2.5", "IP:127.0.0.1", "IP6:::1"));
    hostname_ = "panel-7";
  }
  {
    SCOPED_TRACE("facts unavailable");
    CertificateStore store(MakeOptions());
    hostname_fails_ = true;
    auto s = store.certificateSubjects({}, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "reading host name: hostname unavailable");
    hostname_fails_ = false;
    addresses_fail_ = true;
    s = store.certificateSubjects({}, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "reading interface addresses: interfaces unavailable");
    // Generation stops before any key is made; the authority may already
    // exist, but no server files are written.
    Status status = store.GenerateCertificates(false);
    ASSERT_FALSE(status);
    EXPECT_FALSE(fs::exists(file("cert.crt")));
    EXPECT_FALSE(fs::exists(file("key.pem")));
  }
}

TEST(SystemSourcesTest, RealMachineFactsAreReadable) {
  auto host = SystemHostname();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->empty());
  auto addresses = SystemInterfaceAddresses();
  ASSERT_TRUE(addresses) << addresses.error().message();
  // Every Linux machine has the loopback interface.
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), Ip("127.0.0.1")), addresses->end());
}

// ---------------------------------------------------------------- fingerprint

TEST_F(StoreTest, ServerCertificateFingerprintReadsOnlyACertificateBlock) {
  // A small certificate made without the slow RSA key generation.
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  auto name = detail::BuildName({.CommonName = "fingerprint"});
  ASSERT_TRUE(name);
  detail::CertificateTemplate tmpl;
  tmpl.Serial = "\x01";
  tmpl.Subject = name->get();
  tmpl.Issuer = name->get();
  tmpl.NotBefore = now_;
  tmpl.NotAfter = now_ + 3600;
  tmpl.PublicKey = key.get();
  tmpl.SubjectKeyId = "id";
  tmpl.AuthorityKeyId = "id";
  auto cert = detail::BuildCertificate(tmpl, key.get());
  ASSERT_TRUE(cert) << cert.error().message();
  auto der = detail::CertificateDer(cert->get());
  ASSERT_TRUE(der);
  const std::string cert_pem = *detail::EncodePem({"CERTIFICATE", *der});
  const std::string key_pem = *detail::EncodePem({"PRIVATE KEY", "\x30\x00"});

  struct Case {
    std::string what;
    std::string content;  // empty: no file
    std::string error;    // empty: success
  };
  const std::vector<Case> cases = {
      {"certificate", cert_pem + key_pem, ""},
      {"first block is a key", key_pem + cert_pem, "invalid server certificate PEM"},
      {"no PEM at all", "hello\n", "invalid server certificate PEM"},
      {"certificate block that does not parse", *detail::EncodePem({"CERTIFICATE", "\x30\x03\x02\x01\x01"}),
       "failed to parse certificate"},
      {"missing file", "", "lstat " + file("cert.crt").string() + ": no such file or directory"},
  };
  fs::create_directory(data_);
  CertificateStore store(MakeOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file("cert.crt"));
    if (!c.content.empty()) WriteFile(file("cert.crt"), c.content);
    auto sha = store.CurrentServerCertificateSHA256();
    if (c.error.empty()) {
      ASSERT_TRUE(sha) << sha.error().message();
      EXPECT_EQ(*sha, *detail::Sha256Hex(*der));
    } else {
      ASSERT_FALSE(sha);
      EXPECT_THAT(sha.error().message(), StartsWith(c.error));
    }
  }
  EXPECT_FALSE(fs::exists(file("ca.crt"))) << "nothing is generated";
}

// ---------------------------------------------------------------- files

TEST(FilesTest, ReadRegularFileRefusesEverythingButRegularFiles) {
  TempDir dir;
  const fs::path regular = dir.path() / "regular";
  WriteFile(regular, "content");
  fs::create_symlink(regular, dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_directory(dir.path() / "dir");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  auto ok = readRegularFile(regular.string());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "content");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"link", "refusing symlink file: "},
      {"dangling", "refusing symlink file: "},
      {"dir", "expected file but found directory: "},
      {"fifo", "expected regular file: "},
  };
  for (const auto& [name, prefix] : refused) {
    const std::string path = (dir.path() / name).string();
    auto r = readRegularFile(path);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), prefix + path);
  }
  auto missing = readRegularFile((dir.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory)) << missing.error().message();
}

TEST(FilesTest, WritePEMFileReplacesAtomicallyWithTheGivenMode) {
  TempDir dir;
  const mode_t old_umask = ::umask(077);
  const PemBlock block{"CERTIFICATE", std::string(200, '\x5a')};

  {
    SCOPED_TRACE("new file in new directories");
    const fs::path path = dir.path() / "a" / "b" / "cert.crt";
    ASSERT_TRUE(writePEMFile(path.string(), 0664, block));
    EXPECT_EQ(ModeOf(path), 0664u) << "the mode is not reduced by the umask";
    EXPECT_EQ(ModeOf(path.parent_path()), 0770u);
    const auto blocks = PemBlocks(path);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Type, block.Type);
    EXPECT_EQ(blocks[0].Bytes, block.Bytes);
    EXPECT_THAT(DirEntries(path.parent_path()), ElementsAre("cert.crt"));
  }
  {
    SCOPED_TRACE("existing file with another mode");
    const fs::path path = dir.path() / "key.pem";
    WriteFile(path, "old");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(writePEMFile(path.string(), 0660, {"RSA PRIVATE KEY", "key"}));
    EXPECT_EQ(ModeOf(path), 0660u);
    EXPECT_EQ(PemBlocks(path).at(0).Bytes, "key");
  }
  {
    SCOPED_TRACE("rename fails: a directory in the way");
    const fs::path path = dir.path() / "c" / "cert.crt";
    fs::create_directories(path / "inside");
    Status status = writePEMFile(path.string(), 0664, block);
    ASSERT_FALSE(status);
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    EXPECT_THAT(DirEntries(path.parent_path()), ElementsAre("cert.crt")) << "temporary file left behind";
  }
  {
    SCOPED_TRACE("symbolic link in the way");
    const fs::path target = dir.path() / "target";
    WriteFile(target, "keep");
    const fs::path path = dir.path() / "d" / "ca.key";
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
    Status status = writePEMFile(path.string(), 0660, block);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "refusing symlink file: " + path.string());
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_THAT(DirEntries(path.parent_path()), ElementsAre("ca.key"));
  }
  ::umask(old_umask);
}

TEST(FilesTest, PrivateDirectoryModeRules) {
  TempDir dir;
  const std::vector<std::pair<mode_t, bool>> modes = {
      {0770, true}, {02770, true}, {0775, false}, {0771, false}, {0750, false}, {0700, false}, {0777, false},
  };
  for (const auto& [mode, keep] : modes) {
    const fs::path d = dir.path() / fmt::format("m{:o}", mode);
    fs::create_directory(d);
    ASSERT_EQ(::chmod(d.c_str(), mode), 0);
    EXPECT_EQ(canKeepPrivateDirectoryMode(d.string()), keep) << fmt::format("{:o}", mode);
  }
  WriteFile(dir.path() / "file", "");
  ::chmod((dir.path() / "file").c_str(), 0770);
  EXPECT_FALSE(canKeepPrivateDirectoryMode((dir.path() / "file").string()));
  EXPECT_TRUE(ensureParentDirectory("ca.crt")) << "no directory part: nothing to do";
}

// A directory owned by someone else cannot have its mode set; a private one
// is accepted as it is, a wider one is an error. Root plays the other user
// by dropping its file-system identity on this thread.
TEST(FilesTest, DirectoryWhoseModeCannotBeChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a directory as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path private_dir = dir.path() / "private";
  const fs::path open_dir = dir.path() / "open";
  fs::create_directory(private_dir);
  fs::create_directory(open_dir);
  ASSERT_EQ(::chmod(private_dir.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0775), 0);

  constexpr uid_t kNobody = 65534;
  ::setfsuid(kNobody);
  const bool dropped = ::chmod(open_dir.c_str(), 0775) != 0;
  Status kept = ensureParentDirectory((private_dir / "ca.crt").string());
  Status refused = ensureParentDirectory((open_dir / "ca.crt").string());
  ::setfsuid(0);
  if (!dropped) GTEST_SKIP() << "cannot drop file-system privileges here";

  EXPECT_TRUE(kept) << kept.error().message();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(std::errc::operation_not_permitted)) << refused.error().message();
  EXPECT_EQ(ModeOf(open_dir), 0775u);
}

}  // namespace
}  // namespace lumora::webserver::certificates
