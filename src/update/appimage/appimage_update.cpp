#include "update/appimage/appimage_update.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/crypto/crypto.hpp"
#include "foundation/json_input/json_input.hpp"
#include "foundation/text/text.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "update/appimage/appimage.hpp"
#include "update/http_fetch/http_fetch.hpp"
#include "update/installpolicy/installpolicy.hpp"
#include "update/selfupdate/install.hpp"
#include "update/selfupdate/platform.hpp"
#include "update/selfupdate/selfupdate.hpp"

// GCC 12 takes the coroutine frames' own operator delete for a mismatch
// when a coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lumora::update::appimage {
namespace {

namespace fs = std::filesystem;
namespace text = foundation::text;
using nlohmann::json;

Error Err(std::string message) { return Error(std::move(message)); }

fs::path Clean(std::string_view path) {
  path = text::TrimSpace(path);
  if (path.empty()) return {};
  std::string cleaned = fs::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

// A text as one path segment: unreserved characters and "$&+,:;=@" stay,
// every other byte becomes "%XX".
std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The ELF machine of each catalogue architecture.
std::optional<std::uint16_t> MachineFor(std::string_view arch) {
  if (arch == "amd64") return EM_X86_64;
  if (arch == "arm64") return EM_AARCH64;
  if (arch == "arm") return EM_ARM;
  return std::nullopt;
}

Result<std::string> Base64Field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Err(fmt::format("{} is not a string", key));
  auto bytes = foundation::crypto::Decode(it->get<std::string>());
  if (!bytes) return Err(fmt::format("{}: {}", key, bytes.error().message()));
  return bytes;
}

Status TextField(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Err(fmt::format("{} is not a string", key)));
  out = it->get<std::string>();
  return Ok();
}

Status CompatibilityField(const json& object, std::optional<selfupdate::Compatibility>& out) {
  auto it = object.find("compatibility");
  if (it == object.end() || it->is_null()) return Ok();
  auto c = selfupdate::CompatibilityFromJson(*it);
  if (!c) return Fail(Err(fmt::format("compatibility: {}", c.error().message())));
  out = std::move(*c);
  return Ok();
}

Result<appImageReleaseMetadata> DecodeMetadata(std::string_view body) {
  auto doc = foundation::json_input::Parse(body);
  if (!doc) return Fail(std::move(doc).error());
  if (!doc->is_object()) return Err("the document is not an object");
  appImageReleaseMetadata m;
  if (Status st = TextField(*doc, "version", m.version); !st) return Fail(std::move(st).error());
  if (Status st = CompatibilityField(*doc, m.compatibility); !st) return Fail(std::move(st).error());
  auto artifacts = doc->find("artifacts");
  if (artifacts == doc->end() || artifacts->is_null()) return m;
  if (!artifacts->is_object()) return Err("artifacts is not an object");
  auto image = artifacts->find("appImage");
  if (image == artifacts->end() || image->is_null()) return m;
  if (!image->is_object()) return Err("appImage is not an object");
  appImageArtifact a;
  if (Status st = TextField(*image, "path", a.path); !st) return Fail(std::move(st).error());
  if (Status st = TextField(*image, "modTime", a.modTime); !st) return Fail(std::move(st).error());
  auto sha = Base64Field(*image, "sha256");
  if (!sha) return Fail(std::move(sha).error());
  a.sha256 = std::move(*sha);
  auto signature = Base64Field(*image, "signature");
  if (!signature) return Fail(std::move(signature).error());
  a.signature = std::move(*signature);
  if (auto size = image->find("size"); size != image->end() && !size->is_null()) {
    if (!size->is_number_integer() ||
        (size->is_number_unsigned() && size->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return Err("size is not a 64-bit integer");
    a.size = size->get<std::int64_t>();
  }
  if (Status st = CompatibilityField(*image, a.compatibility); !st) return Fail(std::move(st).error());
  m.appImage = std::move(a);
  return m;
}

// RSA PKCS #1 v1.5 with SHA-256 over an already computed digest.
bool VerifyDigest(std::string_view publicKey, std::string_view digest, std::string_view signature) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKey.data(), static_cast<int>(publicKey.size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0)
    return false;
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                         digest.size()) == 1;
}

}  // namespace

// Kept in coroutine frames, so not in the anonymous namespace.
namespace detail {

// The staged file, closed and removed unless released.
class StagedFile {
 public:
  StagedFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  Status Close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Fail(Error::FromErrno(fmt::format("close {}", path_.string()), errno));
    return Ok();
  }
  fs::path Release() { return std::exchange(path_, fs::path()); }

 private:
  int fd_;
  fs::path path_;
};

// Removes the staged file when the update ends, however it ends.
struct DiscardStaged {
  fs::path path;
  ~DiscardStaged() { ::unlink(path.c_str()); }
};

}  // namespace detail

const std::optional<selfupdate::Compatibility>& appImageCompatibility(
    const appImageReleaseMetadata& metadata) {
  if (metadata.appImage && metadata.appImage->compatibility) return metadata.appImage->compatibility;
  return metadata.compatibility;
}

Result<std::string> appImageReleaseBaseURL(std::string_view base, std::string_view platform,
                                           std::string_view channel) {
  base = text::TrimSpace(base);
  while (base.ends_with('/')) base.remove_suffix(1);
  platform = text::TrimSpace(platform);
  if (base.empty() || platform.empty() || platform.find('/') != std::string_view::npos ||
      platform.find('\\') != std::string_view::npos || platform.find("..") != std::string_view::npos)
    return Err("invalid AppImage release endpoint");
  std::string url = std::string(base) + "/" + PathEscape(platform);
  if (channel != selfupdate::kChannelStable) url += "/" + PathEscape(channel);
  return url;
}

Status validateAppImageArtifact(appImageArtifact* artifact) {
  if (artifact == nullptr) return Fail(Err("release does not contain an AppImage artifact"));
  artifact->path = std::string(text::TrimSpace(artifact->path));
  const std::string& path = artifact->path;
  if (path.empty() || path.find('/') != std::string::npos || path.find('\\') != std::string::npos ||
      path.find("..") != std::string::npos || !text::ToLower(path).ends_with(".appimage"))
    return Fail(Err("invalid AppImage artifact path"));
  if (artifact->sha256.size() != 32) return Fail(Err("invalid AppImage artifact hash"));
  if (artifact->signature.empty()) return Fail(Err("AppImage artifact signature is missing"));
  if (artifact->size < 1 || artifact->size > appImageDownloadLimit)
    return Fail(Err("invalid AppImage artifact size"));
  return Ok();
}

boost::asio::awaitable<Result<appImageReleaseMetadata>> fetchAppImageReleaseMetadata(
    std::string url, std::string expectedVersion, std::string caFile, std::stop_token stop) {
  http_fetch::Request request;
  request.url = std::move(url);
  http_fetch::Options options;
  options.ca_file = std::move(caFile);
  auto opened = co_await http_fetch::Open(request, options, stop);
  if (!opened) co_return Fail(std::move(opened).error());
  http_fetch::Response& response = **opened;
  if (response.StatusCode() != 200)
    co_return Err(fmt::format("AppImage release metadata returned HTTP {}", response.StatusCode()));
  std::string body;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const std::size_t room = static_cast<std::size_t>(appImageMetadataLimit + 1) - body.size();
    auto n = co_await response.Read(std::span<char>(chunk.data(), std::min(chunk.size(), room)));
    if (!n) co_return Fail(std::move(n).error());
    if (*n == 0) break;
    body.append(chunk.data(), *n);
    if (body.size() > static_cast<std::size_t>(appImageMetadataLimit))
      co_return Err("AppImage release metadata is too large");
  }
  auto metadata = DecodeMetadata(body);
  if (!metadata)
    co_return Err(fmt::format("invalid AppImage release metadata: {}", metadata.error().message()));
  if (metadata->version != expectedVersion)
    co_return Err(fmt::format("AppImage release version mismatch: expected {}, got {}", expectedVersion,
                              metadata->version));
  if (Status valid = validateAppImageArtifact(metadata->appImage ? &*metadata->appImage : nullptr); !valid)
    co_return Fail(std::move(valid).error());
  co_return metadata;
}

boost::asio::awaitable<Result<fs::path>> downloadAndVerifyAppImage(std::string channelBase,
                                                                   appImageArtifact artifact,
                                                                   std::string publicKey, fs::path target,
                                                                   std::string caFile, std::stop_token stop) {
  if (Status valid = validateAppImageArtifact(&artifact); !valid) co_return Fail(std::move(valid).error());
  target = Clean(target.string());
  if (target.empty()) co_return Err("AppImage update target is required");

  http_fetch::Request request;
  request.url = channelBase + "/" + PathEscape(artifact.path);
  http_fetch::Options options;
  options.ca_file = std::move(caFile);
  auto opened = co_await http_fetch::Open(request, options, stop);
  if (!opened) co_return Fail(std::move(opened).error());
  http_fetch::Response& response = **opened;
  if (response.StatusCode() != 200)
    co_return Err(fmt::format("AppImage download returned HTTP {}", response.StatusCode()));

  std::string name = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    co_return Fail(
        Error::FromErrno(fmt::format("create AppImage staging file beside {}", target.string()), errno));
  detail::StagedFile staged(fd, name);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
  std::vector<char> chunk(64 * 1024);
  std::int64_t total = 0;
  for (;;) {
    const std::int64_t room = appImageDownloadLimit + 1 - total;
    if (room <= 0) break;
    auto n = co_await response.Read(
        std::span<char>(chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(room, chunk.size()))));
    if (!n) co_return Fail(std::move(n).error());
    if (*n == 0) break;
    EVP_DigestUpdate(hash.get(), chunk.data(), *n);
    for (std::size_t done = 0; done < *n;) {
      const ssize_t w = ::write(staged.fd(), chunk.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        co_return Fail(Error::FromErrno(fmt::format("write {}", staged.path().string()), errno));
      }
      done += static_cast<std::size_t>(w);
    }
    total += static_cast<std::int64_t>(*n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash.get(), digest.data(), &length);
  if (total != artifact.size) co_return Err("AppImage artifact size mismatch");
  if (length != artifact.sha256.size() || CRYPTO_memcmp(digest.data(), artifact.sha256.data(), length) != 0)
    co_return Err("AppImage artifact hash mismatch");
  if (!VerifyDigest(publicKey, std::string_view(reinterpret_cast<const char*>(digest.data()), length),
                    artifact.signature))
    co_return Err("AppImage artifact signature mismatch");
  if (::fchmod(staged.fd(), 0755) != 0)
    co_return Fail(Error::FromErrno(fmt::format("chmod {}", staged.path().string()), errno));
  if (::fsync(staged.fd()) != 0)
    co_return Fail(Error::FromErrno(fmt::format("sync {}", staged.path().string()), errno));
  if (Status closed = staged.Close(); !closed) co_return Fail(std::move(closed).error());
  if (Status valid = validateAppImageFile(staged.path()); !valid) co_return Fail(std::move(valid).error());
  co_return staged.Release();
}

Status validateAppImageFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Err(fmt::format("invalid AppImage header: {}", Error::FromErrno(errno).message())));
  std::array<unsigned char, sizeof(Elf64_Ehdr)> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < 12) return Fail(Err("invalid AppImage header: unexpected end of file"));
  if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F' || header[8] != 'A' ||
      header[9] != 'I' || header[10] != 2)
    return Fail(Err("downloaded artifact is not a type-2 AppImage"));
  const unsigned char elfClass = header[EI_CLASS];
  const unsigned char data = header[EI_DATA];
  const std::size_t needed = elfClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB))
    return Fail(Err("invalid AppImage ELF runtime: bad ELF class or data encoding"));
  if (got < needed) return Fail(Err("invalid AppImage ELF runtime: unexpected end of file"));
  // e_machine is at byte 18 in both classes.
  const std::uint16_t machine = data == ELFDATA2LSB
                                    ? static_cast<std::uint16_t>(header[18] | (header[19] << 8))
                                    : static_cast<std::uint16_t>((header[18] << 8) | header[19]);
  const auto wanted = MachineFor(selfupdate::BuildArch());
  if (!wanted || machine != *wanted) return Fail(Err("AppImage architecture mismatch"));
  return Ok();
}

Status validateStagedAppImageCompatibility(platform::process_launcher::ProcessLauncher& launcher,
                                           const fs::path& staged, std::string_view expectedPlatform,
                                           std::chrono::milliseconds timeout) {
  auto run = platform::process_launcher::RunProcess(
      launcher, {staged.string(), "-update-compatibility-probe"}, {.timeout = timeout});
  if (!run) {
    if (run.error().Is(std::errc::timed_out))
      return Fail(Err("staged AppImage compatibility probe timed out"));
    return Fail(Err(fmt::format("staged AppImage compatibility probe failed: {}: ", run.error().message())));
  }
  if (!run->Success())
    return Fail(Err(fmt::format("staged AppImage compatibility probe failed: {}: {}", run->StatusText(),
                                text::TrimSpace(run->output))));
  auto doc = foundation::json_input::Parse(run->output);
  if (!doc)
    return Fail(Err(
        fmt::format("staged AppImage compatibility probe returned invalid data: {}", doc.error().message())));
  const auto text_of = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto schema = doc->is_object() ? doc->find("schema") : doc->end();
  const bool schemaOne =
      schema != doc->end() && schema->is_number_integer() && schema->get<std::int64_t>() == 1;
  if (!doc->is_object() || !schemaOne || text_of("platform") != expectedPlatform ||
      text::TrimSpace(text_of("version")).empty())
    return Fail(Err("staged AppImage compatibility probe does not match host update platform"));
  return Ok();
}

Status replaceAppImageAtomicallyWithBackup(const fs::path& stagedPath, const fs::path& targetPath,
                                           bool keepBackup,
                                           const std::vector<std::function<Status()>>& checks) {
  const fs::path staged = Clean(stagedPath.string());
  const fs::path target = Clean(targetPath.string());
  if (staged.empty() || target.empty() || staged.parent_path() != target.parent_path())
    return Fail(Err("AppImage update must be staged beside its target"));
  if (Status regular = requireRegularAppImageTarget(target); !regular) return regular;
  if (Status regular = requireRegularAppImageTarget(staged); !regular) return regular;
  const fs::path dir = target.parent_path();
  const fs::path backup = dir / ("." + target.filename().string() + ".old");
  if (Status removed = removeRegularUpdateFile(backup); !removed) return removed;
  if (::rename(target.c_str(), backup.c_str()) != 0)
    return Fail(Error::FromErrno(fmt::format("rename {}", target.string()), errno));

  const auto rollBack = [&](Error cause) -> Status {
    ::unlink(target.c_str());
    if (::rename(backup.c_str(), target.c_str()) != 0)
      return Fail(
          Error(fmt::format("{}; AppImage rollback failed: {}", cause.message(),
                            Error::FromErrno(fmt::format("rename {}", backup.string()), errno).message()),
                cause.sys()));
    (void)syncDirectory(dir);
    return Fail(std::move(cause));
  };
  if (::rename(staged.c_str(), target.c_str()) != 0)
    return rollBack(Error::FromErrno(fmt::format("rename {}", staged.string()), errno));
  if (Status synced = syncDirectory(dir); !synced) return rollBack(std::move(synced).error());
  for (const auto& check : checks) {
    if (!check) continue;
    if (Status passed = check(); !passed) return rollBack(std::move(passed).error());
  }
  if (!keepBackup && ::unlink(backup.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::FromErrno(fmt::format("remove {}", backup.string()), errno));
  return syncDirectory(dir);
}

boost::asio::awaitable<Result<selfupdate::Info>> runAppImageUpdateWithBackup(
    const AppImageUpdateEnvironment& env, const selfupdate::SelfUpdate* updater, std::string channel,
    std::string version, bool keepBackup, std::vector<std::function<Status()>> checks) {
  if (updater == nullptr) co_return Err("AppImage updater is required");
  const selfupdate::Config& config = updater->config();
  if (!selfupdate::ParseUpdatePublicKey(config.PublicKey))
    co_return Err("AppImage update public key is required");
  if (channel != selfupdate::kChannelBeta && channel != selfupdate::kChannelAlpha &&
      channel != selfupdate::kChannelStable)
    co_return Err(fmt::format("invalid AppImage update channel {}", text::QuoteText(channel)));
  version = std::string(text::TrimSpace(version));
  if (version.empty() || version.find('/') != std::string::npos || version.find('\\') != std::string::npos ||
      version.find("..") != std::string::npos)
    co_return Err(fmt::format("invalid AppImage update version {}", text::QuoteText(version)));

  auto base = appImageReleaseBaseURL(config.ApiURL, config.Platform, channel);
  if (!base) co_return Fail(std::move(base).error());
  const std::string caFile = env.caFile;
  auto metadata = co_await fetchAppImageReleaseMetadata(*base + "/versions/" + PathEscape(version) + ".json",
                                                        version, caFile, env.stop);
  if (!metadata) co_return Fail(std::move(metadata).error());
  selfupdate::Info release;
  release.version = metadata->version;
  release.compatibility = appImageCompatibility(*metadata);
  const selfupdate::CompatibilityPolicy* policy = config.Compatibility ? &*config.Compatibility : nullptr;
  if (Status fits = release.CheckCompatibility(policy); !fits) co_return Fail(std::move(fits).error());

  auto staged = co_await downloadAndVerifyAppImage(*base, *metadata->appImage, config.PublicKey,
                                                   updater->ExecutablePath, caFile, env.stop);
  if (!staged) co_return Fail(std::move(staged).error());
  // The staged file goes on every way out; after the swap it is the target.
  const detail::DiscardStaged discard{*staged};

  if (installpolicy::stagedCompatibilityProbeRequired()) {
    std::function<Status()> probe = [&env, path = *staged, platform = config.Platform] {
      return validateStagedAppImageCompatibility(env.launcher, path, platform);
    };
    Status probed = co_await env.runBlocking(std::move(probe));
    if (!probed) co_return Fail(std::move(probed).error());
  }
  std::function<Status()> swap = [path = *staged, target = updater->ExecutablePath, keepBackup, &checks] {
    return replaceAppImageAtomicallyWithBackup(path, target, keepBackup, checks);
  };
  Status swapped = co_await env.runBlocking(std::move(swap));
  if (!swapped) co_return Fail(std::move(swapped).error());
  selfupdate::Info installed;
  installed.version = metadata->version;
  co_return installed;
}

}  // namespace lumora::update::appimage
