#include "testing/update_service/update_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include "foundation/crypto/crypto.hpp"
#include "testing/test_support/test_support.hpp"
#include "update/selfupdate/compatibility.hpp"
#include "update/selfupdate/platform.hpp"
#include "update/selfupdate/release.hpp"
#include "update/updatecompat/updatecompat.hpp"

namespace lumora::testing::update_service {
namespace fs = std::filesystem;
using test_cloud::Reply;

namespace {

std::string Sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The PEM private key of the file.
Result<PrivateKey> LoadPrivateKey(const fs::path& privateKey) {
  std::FILE* file = std::fopen(privateKey.c_str(), "r");
  if (file == nullptr) return Fail("cannot open the update key " + privateKey.string());
  PrivateKey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(file);
  if (!key) return Fail("cannot read the update key " + privateKey.string());
  return key;
}

Result<std::string> Sign(const fs::path& privateKey, std::string_view data) {
  auto key = LoadPrivateKey(privateKey);
  if (!key) return std::move(key).error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, bytes, data.size()) != 1)
    return Fail(std::string("cannot sign the release"));
  std::string signature(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytes,
                     data.size()) != 1)
    return Fail(std::string("cannot sign the release"));
  signature.resize(len);
  return signature;
}

// RSASSA-PKCS1-v1_5 over a SHA-256 digest given as it is.
Result<std::string> SignDigest(const fs::path& privateKey, std::string_view digest) {
  auto key = LoadPrivateKey(privateKey);
  if (!key) return std::move(key).error();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key->get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  const auto* bytes = reinterpret_cast<const unsigned char*>(digest.data());
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, bytes, digest.size()) != 1)
    return Fail(std::string("cannot sign the release"));
  std::string signature(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytes,
                    digest.size()) != 1)
    return Fail(std::string("cannot sign the release"));
  signature.resize(len);
  return signature;
}

// The channel's folder below the catalogue root: the stable channel lies
// at the platform's folder itself.
std::string ChannelBase(std::string_view root, std::string_view platform, std::string_view channel) {
  std::string base = fmt::format("{}/{}/", root, platform);
  if (channel != "stable") base += std::string(channel) + "/";
  return base;
}

}  // namespace

ReleaseFile Manifest(const std::vector<ReleaseFile>& files) {
  nlohmann::json manifest = {{"schemaVersion", 2}, {"files", nlohmann::json::array()}};
  for (const ReleaseFile& f : files)
    manifest["files"].push_back({{"path", f.name}, {"sha256", Hex(Sha256(f.data))}, {"size", f.data.size()}});
  return {std::string(kManifestName), manifest.dump(), 0644};
}

std::string PackRelease(const std::vector<ReleaseFile>& files) {
  std::vector<const ReleaseFile*> entries;
  for (const ReleaseFile& f : files) entries.push_back(&f);
  const ReleaseFile manifestFile = Manifest(files);
  entries.push_back(&manifestFile);

  test_support::TempDir dir("lumora-release-");
  const std::string file = dir.File("release.zip");
  int err = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (archive == nullptr) return {};
  for (const ReleaseFile* e : entries) {
    zip_source_t* src = zip_source_buffer(archive, e->data.data(), e->data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e->name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      zip_discard(archive);
      return {};
    }
    // Stored, not compressed: the tests pack programs of tens of MiB.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>((S_IFREG | e->mode) << 16));
  }
  if (zip_close(archive) != 0) return {};
  return test_support::ReadFile(file);
}

Status PublishRelease(test_cloud::TestCloud& cloud, std::string_view root, std::string_view channel,
                      std::string_view version, const std::string& artifact, const fs::path& privateKey) {
  auto signature = Sign(privateKey, artifact);
  if (!signature) return Fail(std::move(signature).error());
  const std::string platform = update::selfupdate::UpdatePlatform();
  const update::selfupdate::HostCapabilities host = update::updatecompat::Current(platform);
  update::selfupdate::Info info{
      .version = std::string(version),
      .path = fmt::format("zk-lumora-runtime-{}.zip", version),
      .sha256 = Sha256(artifact),
      .signature = std::move(*signature),
      .size = static_cast<std::int64_t>(artifact.size()),
      .compatibility = update::selfupdate::Compatibility{.schema = 1, .os = host.OS, .arch = host.Arch},
  };
  nlohmann::json record;
  update::selfupdate::InfoToJson(info, record);
  const std::string base = ChannelBase(root, platform, channel);
  cloud.On("GET", base + "latest.json", Reply{.status = 200, .body = record.dump()});
  cloud.On("GET", fmt::format("{}versions/{}.json", base, version),
           Reply{.status = 200, .body = record.dump()});
  cloud.On("GET", base + info.path, Reply{.status = 200, .body = artifact});
  cloud.On("HEAD", base + info.path, Reply{.status = 200, .body = artifact});
  return Ok();
}

std::vector<std::string> TreeEntries(const fs::path& root, const std::vector<std::string>& skip) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    if (std::find(skip.begin(), skip.end(), rel.begin()->string()) != skip.end()) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string line = fmt::format("{} {:o}", rel.string(), st.st_mode);
    if (S_ISREG(st.st_mode)) {
      line += " " + Hex(Sha256(test_support::ReadFile(it->path())));
    } else if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(it->path(), ec).string();
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string AsAppImage(std::string program) {
  if (program.size() > 10) {
    program[8] = 'A';
    program[9] = 'I';
    program[10] = 2;
  }
  return program;
}

Status PublishAppImageRelease(test_cloud::TestCloud& cloud, std::string_view root, std::string_view channel,
                              std::string_view version, const std::string& image,
                              const fs::path& privateKey) {
  const std::string digest = Sha256(image);
  auto signature = SignDigest(privateKey, digest);
  if (!signature) return Fail(std::move(signature).error());
  const std::string platform = update::selfupdate::UpdatePlatform();
  const update::selfupdate::HostCapabilities host = update::updatecompat::Current(platform);
  const update::selfupdate::Compatibility compatibility{.schema = 1, .os = host.OS, .arch = host.Arch};
  const std::string path = fmt::format("zk-lumora-runtime-{}.AppImage", version);
  update::selfupdate::Info info{.version = std::string(version),
                                .path = path,
                                .sha256 = digest,
                                .signature = *signature,
                                .size = static_cast<std::int64_t>(image.size()),
                                .compatibility = compatibility};
  nlohmann::json latest;
  update::selfupdate::InfoToJson(info, latest);
  nlohmann::json release = {{"version", version},
                            {"artifacts",
                             {{"appImage",
                               {{"path", path},
                                {"sha256", foundation::crypto::Encode(digest)},
                                {"signature", foundation::crypto::Encode(*signature)},
                                {"size", image.size()}}}}}};
  update::selfupdate::CompatibilityToJson(compatibility, release["compatibility"]);
  const std::string base = ChannelBase(root, platform, channel);
  cloud.On("GET", base + "latest.json", Reply{.status = 200, .body = latest.dump()});
  cloud.On("GET", fmt::format("{}versions/{}.json", base, version),
           Reply{.status = 200, .body = release.dump()});
  cloud.On("GET", base + path, Reply{.status = 200, .body = image});
  cloud.On("HEAD", base + path, Reply{.status = 200, .body = image});
  return Ok();
}

std::string TreeDigest(const fs::path& root, const std::vector<std::string>& skip) {
  std::string all;
  for (const std::string& line : TreeEntries(root, skip)) all += line + "\n";
  return Hex(Sha256(all));
}

std::vector<ReleaseFile> RuntimeFiles(const fs::path& runtime, const fs::path& guard,
                                      const fs::path& drmLibrary) {
  return {{std::string(kRuntimeName), test_support::ReadFile(runtime), 0755},
          {std::string(kGuardName), test_support::ReadFile(guard), 0755},
          {"lib/" + std::string(kDrmLibraryName), test_support::ReadFile(drmLibrary), 0644}};
}

fs::path Install(const fs::path& install, std::vector<ReleaseFile> files) {
  std::error_code ec;
  files.push_back(Manifest(files));
  for (const ReleaseFile& f : files) {
    const fs::path path = install / f.name;
    fs::remove(path, ec);
    test_support::WriteFileWithParents(path, f.data);
    fs::permissions(path, fs::perms(f.mode), ec);
  }
  return install / std::string(kRuntimeName);
}

std::vector<std::string> ServiceEnvironment(const fs::path& data, const fs::path& logs, const fs::path& home,
                                            const std::vector<std::string>& extra) {
  const auto given = [&extra](std::string_view name) {
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.starts_with(name); });
  };
  std::vector<std::string> env = {"ZK_LUMORA_FROM_SERVICE=1",
                                  "DATA_PATH=" + data.string(),
                                  "LOGS_PATH=" + logs.string(),
                                  "HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                  "XDG_CONFIG_HOME=" + (home / ".config").string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  if (!given("WEB_SERVER_PORT=")) env.emplace_back("WEB_SERVER_PORT=0");
  if (!given("LOCAL_WEB_SERVER_PORT=")) env.emplace_back("LOCAL_WEB_SERVER_PORT=0");
  if (!given("UDP_BROADCAST_PORT="))
    env.push_back("UDP_BROADCAST_PORT=" + std::to_string(test_support::FreeUdpPort()));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace lumora::testing::update_service
