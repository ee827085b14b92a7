#include "file_transfer/commands/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_transfer/commands/detail/dir_reader.hpp"
#include "file_transfer/gate/gate.hpp"
#include "foundation/utils/fd.hpp"

namespace lumora::file_transfer::commands {
namespace {

std::int64_t MillisSinceEpoch(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string ModeText(std::uint32_t st_mode) {
  std::string out;
  switch (st_mode & S_IFMT) {
    case S_IFDIR:
      out += 'd';
      break;
    case S_IFLNK:
      out += 'L';
      break;
    case S_IFBLK:
      out += 'D';
      break;
    case S_IFCHR:
      out += 'D';
      break;
    case S_IFIFO:
      out += 'p';
      break;
    case S_IFSOCK:
      out += 'S';
      break;
    case S_IFREG:
      break;
    default:
      break;
  }
  if ((st_mode & S_ISUID) != 0) out += 'u';
  if ((st_mode & S_ISGID) != 0) out += 'g';
  if ((st_mode & S_IFMT) == S_IFCHR) out += 'c';
  if ((st_mode & S_ISVTX) != 0) out += 't';
  switch (st_mode & S_IFMT) {
    case S_IFDIR:
    case S_IFLNK:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFIFO:
    case S_IFSOCK:
    case S_IFREG:
      break;
    default:
      out += '?';
      break;
  }
  if (out.empty()) out = "-";
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    out += (st_mode & (1U << (8 - i))) != 0 ? kRwx[i] : '-';
  }
  return out;
}

Result<Listing> listDir(std::string_view dir) {
  const std::string path(dir);
  foundation::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open " + path, errno);
  // A second descriptor for the per-entry lookups; the first goes to the
  // directory stream.
  foundation::utils::UniqueFd lookup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!lookup.valid()) return Error::FromErrno("open " + path, errno);
  Result<std::vector<detail::DirItem>> items = detail::ReadDirFd(std::move(fd), dir);
  if (!items) return std::move(items).error();

  Listing listing;
  listing.entries.reserve(items->size());
  gate::OwnerCache owners;
  gate::GroupCache groups;
  for (const detail::DirItem& item : *items) {
    struct stat st {};
    if (::fstatat(lookup.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++listing.failed;
      continue;
    }
    auto [owner, group] = gate::resolveEntryOwnerGroup(&st, owners, groups);
    listing.entries.push_back(DirEntry{
        .Name = item.name,
        .Size = static_cast<std::int64_t>(st.st_size),
        .Mtime = MillisSinceEpoch(st.st_mtim),
        .Mode = ModeText(st.st_mode),
        .Owner = std::move(owner),
        .Group = std::move(group),
        .IsDir = S_ISDIR(st.st_mode),
    });
  }
  return listing;
}

}  // namespace lumora::file_transfer::commands
