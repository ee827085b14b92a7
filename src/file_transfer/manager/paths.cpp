#include "file_transfer/manager/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace lumora::file_transfer::manager {
namespace {

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

// Unix milliseconds of a status record's modification time.
std::int64_t MtimeMillis(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

constexpr int kMaxDuplicates = 9999;

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leading_dotdots = 0;  // ".." elements kept at the start of a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirOf(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path.empty() ? "." : path);
  return std::string(path.substr(slash + 1));
}

Result<std::string> safeJoin(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  const std::string cleaned = CleanPath(relative);
  if (cleaned.front() == '/') return Error(std::string(protocol::kErrAbsolutePathNotAllowed));
  if (cleaned == ".." || cleaned.starts_with("../"))
    return Error(std::string(protocol::kErrPathEscapesBaseDirectory));
  const std::string target = Join(base, cleaned);
  // The target must lie at or below the cleaned base.
  const std::string clean_base = CleanPath(base);
  const bool inside =
      target == clean_base || clean_base == "." ||
      (clean_base == "/" ? target.starts_with("/")
                         : target.starts_with(clean_base) && target.size() > clean_base.size() &&
                               target[clean_base.size()] == '/');
  if (!inside) return Error(std::string(protocol::kErrPathEscapesBaseDirectory));
  return target;
}

Result<std::string> resolveUploadPath(std::string_view baseDir, const protocol::FileDescriptor& file) {
  std::string_view path = file.Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  Result<std::string> dir = safeJoin(baseDir, path);
  if (!dir) return dir.error();
  if (file.Name.empty()) return Error(std::string(protocol::kErrMissingFileName));
  if (file.Name == "." || file.Name == ".." ||
      file.Name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
    return Error(std::string(protocol::kErrInvalidFileName));
  if (file.Size < 0) return Error(std::string(protocol::kErrInvalidFileSize));
  return Join(*dir, file.Name);
}

Result<std::string> createDuplicatePath(std::string_view dir, std::string_view name) {
  std::size_t dot = std::string_view::npos;
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  }
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  for (int n = 1; n <= kMaxDuplicates; ++n) {
    const std::string candidate =
        Join(dir, std::string(stem) + "(" + std::to_string(n) + ")" + std::string(ext));
    struct stat st {};
    // An entry of that name, a link included, is not free.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return Error("no free duplicate name for " + std::string(name));
}

Result<ConflictDecision> resolveUploadConflict(const std::string& fullPath, const std::string& name,
                                               std::string_view action) {
  struct stat st {};
  const bool exists = ::stat(fullPath.c_str(), &st) == 0;
  const int err = exists ? 0 : errno;
  if (!exists && err == ENOENT)
    return ConflictDecision{fullPath, name, std::string(protocol::kActionNone), false};
  if (exists && action == protocol::kActionOverride)
    return ConflictDecision{fullPath, name, std::string(action), false};
  if (exists && action == protocol::kActionDuplicate) {
    Result<std::string> duplicate = createDuplicatePath(DirOf(fullPath), name);
    if (!duplicate) return duplicate.error();
    return ConflictDecision{*duplicate, BaseOf(*duplicate), std::string(action), false};
  }
  if (exists && action == protocol::kActionSkip)
    return ConflictDecision{fullPath, name, std::string(action), false};
  return ConflictDecision{fullPath, name, std::string(action), true};
}

protocol::ControlMessage uploadConflictMessage(const std::string& clientId, const std::string& fullPath,
                                               std::int64_t size, std::int64_t mtime) {
  protocol::ControlMessage m;
  m.Op = protocol::kOpUploadConflict;
  m.ClientID = clientId;
  m.Path = DirOf(fullPath);
  m.Entry = BaseOf(fullPath);
  m.IncomingSize = size;
  if (mtime > 0) m.IncomingMtime = mtime;
  struct stat st {};
  if (::stat(fullPath.c_str(), &st) == 0) {
    m.ExistingSize = static_cast<std::int64_t>(st.st_size);
    m.ExistingMtime = MtimeMillis(st);
  }
  return m;
}

}  // namespace lumora::file_transfer::manager
