#include "update/selfupdate/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zip.h>

namespace lumora::update::selfupdate {
namespace {

namespace fs = std::filesystem;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct OpenSSLFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
struct CharFree {
  void operator()(char* p) const { OPENSSL_free(p); }
};
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FdClose {
  int fd = -1;
  ~FdClose() {
    if (fd >= 0) ::close(fd);
  }
};

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key of the first PEM block of `pem`, whatever the block's label, read
// as an X.509 public key.
Result<Pkey> ReadFirstPublicKey(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(Error(std::string(kErrPublicKeyPEM)));
  char* name_raw = nullptr;
  char* header_raw = nullptr;
  unsigned char* der_raw = nullptr;
  long der_len = 0;
  int ok = PEM_read_bio(bio.get(), &name_raw, &header_raw, &der_raw, &der_len);
  std::unique_ptr<char, CharFree> name(name_raw), header(header_raw);
  std::unique_ptr<unsigned char, OpenSSLFree> der(der_raw);
  if (ok != 1) {
    ERR_clear_error();
    return Fail(Error(std::string(kErrPublicKeyPEM)));
  }
  const unsigned char* p = der.get();
  Pkey key(d2i_PUBKEY(nullptr, &p, der_len));
  if (!key) return Fail(Error(fmt::format("update public key: {}", OpenSSLErrorText())));
  return key;
}

// `base` followed by "/" and `name`, cleaned lexically the way a path of
// text is cleaned: "." and empty steps dropped, ".." steps resolved, no
// trailing "/".
std::string CleanJoin(const std::string& base, std::string_view name) {
  fs::path joined = fs::path(base + "/" + std::string(name)).lexically_normal();
  std::string text = joined.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string CleanPath(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? std::string(".") : text;
}

Status WriteEntry(zip_t* archive, zip_uint64_t index, const std::string& path, mode_t mode) {
  std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return Fail(Error(fmt::format("open {}: {}", path, zip_strerror(archive))));
  FdClose out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (out.fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path), errno));
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
    if (n < 0) return Fail(Error(fmt::format("read {}: {}", path, zip_file_strerror(entry.get()))));
    if (n == 0) break;
    const char* p = buf.data();
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out.fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(fmt::format("write {}", path), errno));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Fail(Error::FromErrno(fmt::format("close {}", path), errno));
  return Ok();
}

mode_t EntryMode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    auto mode = static_cast<mode_t>((attributes >> 16) & 0777);
    if (mode != 0) return mode;
  }
  return 0666;
}

Status RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::FromErrno(fmt::format("remove {}", path.string()), errno));
  return Ok();
}

Status CopyFile(const fs::path& from, const fs::path& to, mode_t mode) {
  FdClose in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", from.string()), errno));
  std::string temp = to.string() + ".copy-XXXXXX";
  FdClose out{::mkostemp(temp.data(), O_CLOEXEC)};
  if (out.fd < 0) return Fail(Error::FromErrno(fmt::format("create {}", to.string()), errno));
  auto fail = [&](Error e) {
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno(fmt::format("read {}", from.string()), errno));
    }
    if (n == 0) break;
    const char* p = buf.data();
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out.fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::FromErrno(fmt::format("write {}", to.string()), errno));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (::fchmod(out.fd, mode & 07777) != 0)
    return fail(Error::FromErrno(fmt::format("chmod {}", to.string()), errno));
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(Error::FromErrno(fmt::format("close {}", to.string()), errno));
  if (::rename(temp.c_str(), to.c_str()) != 0)
    return fail(Error::FromErrno(fmt::format("rename {}", to.string()), errno));
  return Ok();
}

Status CopyEntry(const fs::path& from, const fs::path& to, const CopyRules& rules);

// Makes `to` a directory of `mode` unless it is one already (`existing` is
// its stat, null when nothing is there), then copies the entries of `from`
// into it in name order.
Status CopyDirectory(const fs::path& from, const fs::path& to, mode_t mode, const struct stat* existing,
                     const CopyRules& rules) {
  if (existing == nullptr) {
    if (::mkdir(to.c_str(), mode & 07777) != 0)
      return Fail(Error::FromErrno(fmt::format("mkdir {}", to.string()), errno));
    ::chmod(to.c_str(), mode & 07777);  // the file-creation mask must not narrow the copy
  } else if (!S_ISDIR(existing->st_mode)) {
    return Fail(Error(fmt::format("copy {}: not a directory", to.string())));
  }
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(it->path());
  if (ec) return Fail(Error(fmt::format("read directory {}: {}", from.string(), ec.message()), ec));
  std::sort(children.begin(), children.end());
  for (const fs::path& child : children) {
    if (auto copied = CopyEntry(child, to / child.filename(), rules); !copied) return copied;
  }
  return Ok();
}

Status CopyEntry(const fs::path& from, const fs::path& to, const CopyRules& rules) {
  if (rules.skip && rules.skip(from)) return Ok();
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0)
    return Fail(Error::FromErrno(fmt::format("lstat {}", from.string()), errno));
  struct stat existing {};
  const bool exists = ::lstat(to.c_str(), &existing) == 0;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(from, ec);
    if (ec) return Fail(Error(fmt::format("readlink {}: {}", from.string(), ec.message()), ec));
    if (rules.link && rules.link(from, target) == CopyChoice::kSkip) return Ok();
    if (exists && S_ISDIR(existing.st_mode)) {
      return Fail(Error(fmt::format("copy {}: a directory is in the way", to.string())));
    }
    if (exists && ::unlink(to.c_str()) != 0)
      return Fail(Error::FromErrno(fmt::format("remove {}", to.string()), errno));
    if (::symlink(target.c_str(), to.c_str()) != 0)
      return Fail(Error::FromErrno(fmt::format("symlink {}", to.string()), errno));
    return Ok();
  }
  if (S_ISDIR(st.st_mode)) return CopyDirectory(from, to, st.st_mode, exists ? &existing : nullptr, rules);
  if (S_ISREG(st.st_mode)) {
    if (exists && S_ISDIR(existing.st_mode)) {
      return Fail(Error(fmt::format("copy {}: a directory is in the way", to.string())));
    }
    return CopyFile(from, to, st.st_mode);
  }
  return Ok();  // devices, sockets and pipes are not part of an install
}

}  // namespace

Status CopyTree(const fs::path& source, const fs::path& destination, const CopyRules& rules) {
  // The two roots are taken as the directories they name, links followed:
  // an install directory reached through a link is still that directory.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return Fail(Error::FromErrno(fmt::format("stat {}", source.string()), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error(fmt::format("copy {}: not a directory", source.string())));
  struct stat existing {};
  const bool exists = ::stat(destination.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT)
    return Fail(Error::FromErrno(fmt::format("stat {}", destination.string()), errno));
  return CopyDirectory(source, destination, st.st_mode, exists ? &existing : nullptr, rules);
}

bool LinkPointsInside(const fs::path& link, const fs::path& link_target, const fs::path& directory) {
  const fs::path resolved = link_target.is_absolute() ? link_target : link.parent_path() / link_target;
  const std::string place = CleanPath(resolved);
  const std::string root = CleanPath(directory);
  return place.size() > root.size() + 1 && place.starts_with(root + "/");
}

bool verifySha(std::string_view data, std::string_view digest) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  return digest.size() == len && CRYPTO_memcmp(out.data(), digest.data(), len) == 0;
}

bool verifySignature(std::string_view public_key_pem, std::string_view data, std::string_view signature) {
  if (public_key_pem.empty() || signature.empty()) return false;
  auto key = ReadFirstPublicKey(public_key_pem);
  if (!key || EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key->get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<std::string> ParseUpdatePublicKey(std::string_view pem) {
  auto key = ReadFirstPublicKey(pem);
  if (!key) return Fail(key.error());
  int id = EVP_PKEY_get_base_id(key->get());
  if (id != EVP_PKEY_RSA) {
    const char* kind = OBJ_nid2sn(id);
    return Fail(
        Error(fmt::format(fmt::runtime(kErrPublicKeyNotRSA), kind != nullptr ? kind : "of an unknown kind")));
  }
  int bits = EVP_PKEY_get_bits(key->get());
  if (bits < kMinPublicKeyBits) return Fail(Error(fmt::format(fmt::runtime(kErrPublicKeyTooSmall), bits)));
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PUBKEY(out.get(), key->get()) != 1)
    return Fail(Error(fmt::format("update public key: {}", OpenSSLErrorText())));
  char* text = nullptr;
  long len = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(len));
}

Status Unzip(std::string_view data, const fs::path& destination) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    Error e(fmt::format("zip: {}", zip_error_strerror(&error)));
    zip_error_fini(&error);
    return Fail(std::move(e));
  }
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    Error e(fmt::format("zip: {}", zip_error_strerror(&error)));
    zip_error_fini(&error);
    return Fail(std::move(e));
  }
  zip_error_fini(&error);

  const std::string root = CleanPath(destination);
  const std::string prefix = root == "/" ? root : root + "/";
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    std::string_view name = raw_name != nullptr ? raw_name : "";
    std::string path = CleanJoin(root, name);
    if (!path.starts_with(prefix) || path.size() == prefix.size())
      return Fail(Error(fmt::format(fmt::runtime(kErrIllegalFilepath), path)));
    std::error_code ec;
    if (name.ends_with('/')) {
      fs::create_directories(path, ec);  // a failure shows at the first file inside
      continue;
    }
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec)
      return Fail(
          Error(fmt::format("mkdir {}: {}", fs::path(path).parent_path().string(), ec.message()), ec));
    if (auto st = WriteEntry(archive.get(), index, path, EntryMode(archive.get(), index)); !st) return st;
  }
  return Ok();
}

void Restart(const fs::path& executable) {
  // The process's own arguments, as the kernel recorded them.
  std::string cmdline;
  {
    FdClose in{::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC)};
    std::array<char, 4096> buf{};
    while (in.fd >= 0) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      cmdline.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', start);
    arguments.push_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  Restart(executable, arguments);
}

namespace {

// Sets close-on-exec on every descriptor above the standard three: sockets
// and pipes of this process are not all opened with it, and the new image
// would otherwise keep the old one's listening ports and files held.
void MarkDescriptorsCloseOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: walk the descriptor table instead.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

void Restart(const fs::path& executable, const std::vector<std::string>& arguments) {
  std::vector<std::string> own = arguments;
  std::string path = executable.string();
  if (own.empty()) own.push_back(path);
  std::vector<char*> argv;
  argv.reserve(own.size() + 1);
  for (std::string& a : own) argv.push_back(a.data());
  argv.push_back(nullptr);
  MarkDescriptorsCloseOnExec();
  ::execve(path.c_str(), argv.data(), environ);
  std::fprintf(stderr, "restart %s: %s\n", path.c_str(), ErrnoText(errno).c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::pair<Status, Status> ReplaceInExecution(const fs::path& source, const fs::path& target) {
  return detail::ReplaceInExecution(source, target,
                                    [](const char* from, const char* to) { return ::rename(from, to); });
}

std::pair<Status, Status> detail::ReplaceInExecution(const fs::path& source, const fs::path& target,
                                                     const RenameFn& rename) {
  std::string bytes;
  {
    FdClose in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return {Fail(Error::FromErrno(fmt::format("open {}", source.string()), errno)), Ok()};
    std::array<char, 64 * 1024> buf{};
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {Fail(Error::FromErrno(fmt::format("read {}", source.string()), errno)), Ok()};
      }
      if (n == 0) break;
      bytes.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string name = target.filename().string();
  const fs::path new_path = dir / ("." + name + ".new");
  const fs::path old_path = dir / ("." + name + ".old");
  {
    FdClose out{::open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755)};
    if (out.fd < 0) return {Fail(Error::FromErrno(fmt::format("open {}", new_path.string()), errno)), Ok()};
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t w = ::write(out.fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return {Fail(Error::FromErrno(fmt::format("write {}", new_path.string()), errno)), Ok()};
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0)
      return {Fail(Error::FromErrno(fmt::format("close {}", new_path.string()), errno)), Ok()};
  }
  (void)RemoveFile(old_path);
  if (rename(target.c_str(), old_path.c_str()) != 0)
    return {Fail(Error::FromErrno(fmt::format("rename {} {}", target.string(), old_path.string()), errno)),
            Ok()};
  if (rename(new_path.c_str(), target.c_str()) != 0) {
    Error swap = Error::FromErrno(fmt::format("rename {} {}", new_path.string(), target.string()), errno);
    Status undo = Ok();
    if (rename(old_path.c_str(), target.c_str()) != 0)
      undo = Fail(Error::FromErrno(fmt::format("rename {} {}", old_path.string(), target.string()), errno));
    return {Fail(std::move(swap)), std::move(undo)};
  }
  (void)RemoveFile(old_path);
  return {Ok(), Ok()};
}

}  // namespace lumora::update::selfupdate
