#include "update/installpolicy/installpolicy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"
#include "foundation/text/text.hpp"
#include "update/selfupdate/install.hpp"

namespace lumora::update::installpolicy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::array<std::string_view, 15> kProtectedNames = {
    ".env",
    ".new",
    ".old",
    ".netrc",
    "ca.crt",
    "key.pem",
    "cert.crt",
    ".setup.env",
    ".device.env",
    "updated.flag",
    ".features.env",
    ".device.env.old",
    ".preferences.env",
    "access-control.db",
    "access-control.key",
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view text) { return std::string(foundation::text::TrimSpace(text)); }

Error Err(std::string text) { return Error(std::move(text)); }

// Lexical cleaning of a "/"-separated path: "." and empty steps dropped,
// ".." resolved (kept at the start of a relative path), "." for nothing.
std::string CleanSlash(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string(".") : out;
}

bool AnyPartForbidden(std::string_view clean) {
  std::size_t start = 0;
  while (start <= clean.size()) {
    std::size_t end = clean.find('/', start);
    if (end == std::string_view::npos) end = clean.size();
    if (updatePackagePathPartForbidden(clean.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Every entry below `root` in lexical order (a directory before what it
// holds), links not followed: (path, lstat result or error).
using WalkFn = std::function<Status(const fs::path& path, const struct stat* st, int error)>;

Status Walk(const fs::path& dir, const WalkFn& fn) {
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(it->path());
  if (ec) return Fail(Error(fmt::format("open {}: {}", dir.string(), ec.message()), ec));
  std::sort(children.begin(), children.end());
  for (const fs::path& child : children) {
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
      if (auto s = fn(child, nullptr, errno); !s) return s;
      continue;
    }
    if (auto s = fn(child, &st, 0); !s) return s;
    if (S_ISDIR(st.st_mode)) {
      if (auto s = Walk(child, fn); !s) return s;
    }
  }
  return Ok();
}

std::string Relative(const fs::path& path, const fs::path& root) {
  return CleanSlash(path.lexically_relative(root).generic_string());
}

std::string CleanNative(const fs::path& p) { return CleanSlash(p.string()); }

Result<std::vector<updatePackageAction>> DecodeActions(const json& doc, const char* key) {
  std::vector<updatePackageAction> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return Err(fmt::format("{} is not an array", key));
  for (const json& item : *it) {
    if (!item.is_object()) return Err(fmt::format("{} holds a value that is not an object", key));
    updatePackageAction a;
    for (auto [field, target] :
         {std::pair{"type", &a.type}, std::pair{"path", &a.path}, std::pair{"mode", &a.mode}}) {
      auto v = item.find(field);
      if (v == item.end() || v->is_null()) continue;
      if (!v->is_string()) return Err(fmt::format("{} {} is not a string", key, field));
      *target = v->get<std::string>();
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Result<updatePackageManifest> decodeUpdatePackageManifest(std::string_view text) {
  auto parsed = foundation::json_input::Parse(text);
  if (!parsed) return Err("malformed JSON");
  const json& doc = *parsed;
  if (!doc.is_object()) return Err("the manifest is not an object");
  updatePackageManifest m;
  if (auto v = doc.find("schemaVersion"); v != doc.end() && !v->is_null()) {
    if (!v->is_number_integer()) return Err("schemaVersion is not an integer");
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return Err("schemaVersion is out of range");
    m.schemaVersion = v->get<std::int64_t>();
  }
  if (auto v = doc.find("files"); v != doc.end() && !v->is_null()) {
    if (!v->is_array()) return Err("files is not an array");
    for (const json& item : *v) {
      if (!item.is_object()) return Err("files holds a value that is not an object");
      updatePackageManifestFile f;
      for (auto [field, target] : {std::pair{"path", &f.path}, std::pair{"sha256", &f.sha256}}) {
        auto s = item.find(field);
        if (s == item.end() || s->is_null()) continue;
        if (!s->is_string()) return Err(fmt::format("files {} is not a string", field));
        *target = s->get<std::string>();
      }
      if (auto s = item.find("size"); s != item.end() && !s->is_null()) {
        if (!s->is_number_integer()) return Err("files size is not an integer");
        if (s->is_number_unsigned() && s->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
          return Err("files size is out of range");
        f.size = s->get<std::int64_t>();
      }
      m.files.push_back(std::move(f));
    }
  }
  auto pre = DecodeActions(doc, "preInstall");
  if (!pre) return Fail(pre.error());
  auto post = DecodeActions(doc, "postInstall");
  if (!post) return Fail(post.error());
  m.preInstall = std::move(*pre);
  m.postInstall = std::move(*post);
  return m;
}

namespace {

struct PreparedActions {
  std::mutex mu;
  std::map<std::string, std::vector<updatePackageAction>> byTarget;
};

PreparedActions& preparedUpdatePostInstallActions() {
  static PreparedActions prepared;
  return prepared;
}

std::string updatePostInstallActionKey(const selfupdate::SelfUpdate& updater) {
  return CleanSlash(Trim(updater.ExecutablePath.string()));
}

Status MkdirAll(const fs::path& target) {
  fs::path current;
  for (const auto& part : target) {
    current /= part;
    if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(Error::FromErrno(fmt::format("mkdir {}", current.string()), errno));
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(Error(fmt::format("mkdir {}: not a directory", target.string())));
  return Ok();
}

}  // namespace

bool updatePackagePathPartForbidden(std::string_view part) {
  const std::string name = Lower(Trim(part));
  if (name.empty()) return true;
  if (std::find(kProtectedNames.begin(), kProtectedNames.end(), name) != kProtectedNames.end()) return true;
  return name.ends_with(".key") || name.ends_with(".pem");
}

bool envFlagEnabled(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  const std::string v = Lower(Trim(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool stagedCompatibilityProbeRequired() {
  const std::string v = Lower(Trim(requireStagedCompatibilityProbe));
  return v == "true" || v == "1";
}

Result<std::string> cleanUpdateManifestPath(std::string_view path) {
  const std::string trimmed = Trim(path);
  if (trimmed.empty()) return Err("update package manifest contains empty path");
  if (trimmed.find('\\') != std::string::npos)
    return Err(fmt::format("update package manifest path must use slash separators: {}", trimmed));
  if (trimmed.find(':') != std::string::npos)
    return Err(fmt::format("update package manifest path contains forbidden character: {}", trimmed));
  const std::string clean = CleanSlash(trimmed);
  if (clean == "." || clean == ".." || clean.starts_with('/') || clean.starts_with("../"))
    return Err(fmt::format("update package manifest path escapes package: {}", trimmed));
  if (AnyPartForbidden(clean))
    return Err(fmt::format("update package manifest contains forbidden path {}", clean));
  return clean;
}

Result<mode_t> parseUpdateActionMode(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty()) return Err("mode is required");
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '7') return Err(fmt::format("invalid mode \"{}\"", t));
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffULL) return Err(fmt::format("invalid mode \"{}\"", t));
  }
  if (value >= 01000) return Err(fmt::format("mode \"{}\" is too broad", t));
  return static_cast<mode_t>(value);
}

Result<FileDigest> hashUpdateManifestFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path.string()), errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return Err("sha256 unavailable");
  }
  FileDigest out;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::FromErrno(fmt::format("read {}", path.string()), errno);
      ::close(fd);
      return Fail(std::move(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    out.size += n;
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out.sha256 += kHex[md[i] >> 4];
    out.sha256 += kHex[md[i] & 15];
  }
  return out;
}

Status validateUpdatePackagePath(std::string_view relative, const fs::path& entry) {
  const std::string clean = CleanSlash(relative);
  if (clean == "." || relative.empty()) return Ok();
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0)
    return Fail(Error::FromErrno(fmt::format("lstat {}", entry.string()), errno));
  if (S_ISLNK(st.st_mode)) return Err(fmt::format("update package contains symlink {}", clean));
  if (AnyPartForbidden(clean)) return Err(fmt::format("update package contains forbidden path {}", clean));
  return Ok();
}

Result<std::optional<updatePackageManifest>> readUpdatePackageManifest(const fs::path& staging) {
  const fs::path file = staging / kManifestName;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      if (envFlagEnabled(kLegacyPackageVariable.data())) return std::optional<updatePackageManifest>();
      return Err(fmt::format("update package missing {}", kManifestName));
    }
    return Fail(Error::FromErrno(fmt::format("open {}", file.string()), err));
  }
  std::string text;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::FromErrno(fmt::format("read {}", file.string()), errno);
      ::close(fd);
      return Fail(std::move(e));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto manifest = decodeUpdatePackageManifest(text);
  if (!manifest) return Err(fmt::format("invalid update package manifest: {}", manifest.error().message()));
  return std::optional<updatePackageManifest>(std::move(*manifest));
}

Status validateUpdatePackageManifest(const fs::path& staging) {
  auto manifest = readUpdatePackageManifest(staging);
  if (!manifest) return Fail(manifest.error());
  if (!*manifest) return Ok();
  return validateUpdatePackageManifestData(staging, **manifest);
}

Status validateUpdatePackageManifestData(const fs::path& staging, const updatePackageManifest& manifest) {
  if (manifest.schemaVersion < 1 || manifest.schemaVersion > updateManifestSchemaVersion)
    return Err(fmt::format("unsupported update package manifest schema version {}", manifest.schemaVersion));
  if (manifest.files.empty()) return Err("update package manifest has no files");
  struct Expected {
    std::string sha256;
    std::int64_t size = 0;
    bool seen = false;
  };
  std::map<std::string, Expected> listed;
  for (const auto& f : manifest.files) {
    auto clean = cleanUpdateManifestPath(f.path);
    if (!clean) return Fail(clean.error());
    const std::string sha = Trim(f.sha256);
    if (sha.empty()) return Err(fmt::format("update package manifest entry {} has no sha256", *clean));
    if (!IsHex(sha) || sha.size() != 64)
      return Err(fmt::format("update package manifest entry {} has invalid sha256", *clean));
    if (!f.size) return Err(fmt::format("update package manifest entry {} has no size", *clean));
    if (*f.size < 0) return Err(fmt::format("update package manifest entry {} has invalid size", *clean));
    if (listed.contains(*clean))
      return Err(fmt::format("update package manifest contains duplicate path {}", *clean));
    listed.emplace(*clean, Expected{Lower(sha), *f.size, false});
  }
  auto walked = Walk(staging, [&](const fs::path& path, const struct stat* st, int error) -> Status {
    if (st == nullptr) return Fail(Error::FromErrno(fmt::format("lstat {}", path.string()), error));
    if (S_ISDIR(st->st_mode)) return Ok();
    const std::string rel = Relative(path, staging);
    if (rel == kManifestName) return Ok();
    auto it = listed.find(rel);
    if (it == listed.end()) return Err(fmt::format("update package manifest does not list {}", rel));
    auto digest = hashUpdateManifestFile(path);
    if (!digest) return Fail(digest.error());
    if (digest->size != it->second.size)
      return Err(fmt::format("update package manifest size mismatch for {}", rel));
    if (digest->sha256 != it->second.sha256)
      return Err(fmt::format("update package manifest sha256 mismatch for {}", rel));
    it->second.seen = true;
    return Ok();
  });
  if (!walked) return walked;
  for (const auto& [path, expected] : listed) {
    if (!expected.seen) return Err(fmt::format("update package manifest lists missing file {}", path));
  }
  if (auto st = validateUpdatePackageActions("preInstall", manifest.preInstall); !st) return st;
  return validateUpdatePackageActions("postInstall", manifest.postInstall);
}

Status validateUpdatePackageActions(std::string_view kind, const std::vector<updatePackageAction>& actions) {
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    if (auto st = validateUpdatePackageAction(a.type, a.path, a.mode); !st)
      return Err(fmt::format("{} action {}: {}", kind, i, st.error().message()));
  }
  return Ok();
}

Status validateUpdatePackageAction(std::string_view type, std::string_view path, std::string_view mode) {
  const std::string t = Lower(Trim(type));
  if (t == "chmod" || t == "mkdir" || t == "remove") {
    auto clean = cleanUpdateManifestPath(path);
    if (!clean) return Fail(clean.error());
    if (t == "chmod") {
      if (auto m = parseUpdateActionMode(mode); !m) return Fail(m.error());
    }
    return Ok();
  }
  return Err(fmt::format("unsupported action type \"{}\"", type));
}

Status ensureUpdateActionCanRemove(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno(fmt::format("lstat {}", target.string()), errno));
  }
  if (S_ISLNK(st.st_mode))
    return Err(fmt::format("refusing to remove symlink through update action: {}", target.string()));
  if (!S_ISDIR(st.st_mode)) return Ok();
  return Walk(target, [](const fs::path& path, const struct stat* entry, int error) -> Status {
    if (entry == nullptr) return Fail(Error::FromErrno(fmt::format("lstat {}", path.string()), error));
    if (updatePackagePathPartForbidden(path.filename().string()))
      return Err(fmt::format("refusing to remove protected update material through update action: {}",
                             path.string()));
    if (S_ISLNK(entry->st_mode))
      return Err(fmt::format("refusing to remove symlink through update action: {}", path.string()));
    return Ok();
  });
}

Status runUpdatePackageAction(const fs::path& base, std::string_view executable_name, std::string_view type,
                              std::string_view path, std::string_view mode) {
  const std::string t = Lower(Trim(type));
  auto clean = cleanUpdateManifestPath(path);
  if (!clean) return Fail(clean.error());
  if (*clean == executable_name) return Err("refusing to modify runtime executable through update action");
  const std::string root = CleanNative(base);
  const std::string target = CleanSlash(root + "/" + *clean);
  if (!target.starts_with(root == "/" ? root : root + "/"))
    return Err(fmt::format("update action path escapes install directory: {}", *clean));
  if (t == "chmod") {
    auto bits = parseUpdateActionMode(mode);
    if (!bits) return Fail(bits.error());
    if (::chmod(target.c_str(), *bits) != 0)
      return Fail(Error::FromErrno(fmt::format("chmod {}", target), errno));
    return Ok();
  }
  if (t == "mkdir") return MkdirAll(target);
  if (t == "remove") {
    if (auto st = ensureUpdateActionCanRemove(target); !st) return st;
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) return Fail(Error(fmt::format("remove {}: {}", target, ec.message()), ec));
    return Ok();
  }
  return Err(fmt::format("unsupported action type \"{}\"", type));
}

Status runUpdatePackageActions(const fs::path& executable, const std::vector<updatePackageAction>& actions) {
  if (actions.empty()) return Ok();
  const std::string exe = Trim(executable.string());
  if (exe.empty()) return Err("executable path is required for update actions");
  const fs::path clean(CleanSlash(exe));
  const fs::path base = clean.parent_path().empty() ? fs::path(".") : clean.parent_path();
  const std::string name = clean.filename().string();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    if (auto st = runUpdatePackageAction(base, name, a.type, a.path, a.mode); !st)
      return Err(fmt::format("update action {} failed: {}", i, st.error().message()));
  }
  return Ok();
}

Status validateUpdateStagingForInstall(const fs::path& executable, const fs::path& staging_path,
                                       const StagedProbe& probe) {
  const std::string exe_text = Trim(executable.string());
  const std::string staging_text = Trim(staging_path.string());
  if (exe_text.empty() || staging_text.empty()) return Ok();
  const fs::path exe(CleanSlash(exe_text));
  const fs::path staging(CleanSlash(staging_text));
  if (staging.filename() != ".new")
    return Err(fmt::format("refusing update staging directory \"{}\"", staging.string()));
  if (CleanNative(staging.parent_path()) != CleanNative(exe.parent_path()))
    return Err("refusing update staging directory outside executable directory");
  struct stat st {};
  if (::stat(staging.c_str(), &st) != 0)
    return Fail(Error::FromErrno(fmt::format("stat {}", staging.string()), errno));
  if (!S_ISDIR(st.st_mode))
    return Err(fmt::format("update staging path is not a directory: {}", staging.string()));
  const fs::path staged_exe = staging / exe.filename();
  if (::stat(staged_exe.c_str(), &st) != 0) {
    return Err(fmt::format("update package missing executable {}: {}", exe.filename().string(),
                           Error::FromErrno(fmt::format("stat {}", staged_exe.string()), errno).message()));
  }
  if (S_ISDIR(st.st_mode))
    return Err(fmt::format("update package executable path is a directory: {}", staged_exe.string()));
  auto walked = Walk(staging, [&](const fs::path& path, const struct stat* entry, int error) -> Status {
    if (entry == nullptr) return Fail(Error::FromErrno(fmt::format("lstat {}", path.string()), error));
    return validateUpdatePackagePath(Relative(path, staging), path);
  });
  if (!walked) return walked;
  if (auto v = validateUpdatePackageManifest(staging); !v) return v;
  if (stagedCompatibilityProbeRequired()) {
    if (!probe) return Err("staged compatibility probe is required but not available");
    return probe(exe, staging);
  }
  return Ok();
}

Status validateSelfUpdaterForInstall(const selfupdate::SelfUpdate* updater) {
  if (updater == nullptr) return Err("self-update updater is required");
  const std::string& pem = updater->config().PublicKey;
  if (Trim(pem).empty()) return Err("self-update public key is required");
  auto key = selfupdate::ParseUpdatePublicKey(pem);
  if (!key) {
    if (key.error().message().starts_with("update public key is too small"))
      return Err("self-update public key must be at least 2048 bits");
    return Err("self-update public key is required");
  }
  return Ok();
}

Status prepareUpdateInstall(selfupdate::SelfUpdate* updater, const StagedProbe& probe) {
  if (updater == nullptr) return Ok();
  if (auto st = validateUpdateStagingForInstall(updater->ExecutablePath, updater->config().TmpNewPath, probe);
      !st)
    return st;
  auto manifest = readUpdatePackageManifest(updater->config().TmpNewPath);
  if (!manifest) return Fail(manifest.error());
  if (!*manifest) return Ok();
  {
    auto& prepared = preparedUpdatePostInstallActions();
    std::lock_guard lock(prepared.mu);
    prepared.byTarget[updatePostInstallActionKey(*updater)] = (*manifest)->postInstall;
  }
  return runUpdatePackageActions(updater->ExecutablePath, (*manifest)->preInstall);
}

void mustPrepareUpdateInstall(selfupdate::SelfUpdate* updater, const StagedProbe& probe) {
  if (auto st = prepareUpdateInstall(updater, probe); !st && updater != nullptr)
    updater->RejectInstall(st.error());
}

Status runPreparedUpdatePostInstallActions(selfupdate::SelfUpdate* updater) {
  if (updater == nullptr) return Ok();
  std::vector<updatePackageAction> actions;
  {
    auto& prepared = preparedUpdatePostInstallActions();
    std::lock_guard lock(prepared.mu);
    auto it = prepared.byTarget.find(updatePostInstallActionKey(*updater));
    if (it == prepared.byTarget.end()) return Ok();
    actions = std::move(it->second);
    prepared.byTarget.erase(it);
  }
  return runUpdatePackageActions(updater->ExecutablePath, actions);
}

}  // namespace lumora::update::installpolicy
