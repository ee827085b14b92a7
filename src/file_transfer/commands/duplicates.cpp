#include "file_transfer/commands/duplicates.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "file_transfer/commands/detail/dir_reader.hpp"
#include "file_transfer/commands/paths.hpp"
#include "foundation/utils/paths.hpp"

namespace lumora::file_transfer::commands {
namespace {

// The number of "(<digits>)" when `rest` is exactly that.
std::optional<std::int64_t> ParenthesisedNumber(std::string_view rest) {
  if (rest.size() < 3 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
  const std::string_view digits = rest.substr(1, rest.size() - 2);
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n == INT64_MAX) return std::nullopt;  // no room for one more
  return n;
}

}  // namespace

Result<std::string> createEntryDuplicate(std::string_view entryPath, std::string_view directory) {
  struct stat st {};
  const std::string entry(entryPath);
  if (::stat(entry.c_str(), &st) != 0) return Error::FromErrno("stat " + entry, errno);
  const bool is_dir = S_ISDIR(st.st_mode);
  const std::string base = LastElement(entry);
  const std::string ext = is_dir ? std::string() : std::string(Extension(base));
  const std::string stem = base.substr(0, base.size() - ext.size());

  Result<std::vector<detail::DirItem>> items = detail::ReadDirItems(directory);
  if (!items) return std::move(items).error();
  std::optional<std::int64_t> highest;
  for (const detail::DirItem& item : *items) {
    if (item.is_dir != is_dir) continue;
    std::string_view name = item.name;
    if (!is_dir) {
      if (Extension(name) != ext) continue;
      name.remove_suffix(ext.size());
    }
    if (!name.starts_with(stem)) continue;
    const std::string_view rest = name.substr(stem.size());
    std::optional<std::int64_t> number =
        rest.empty() ? std::optional<std::int64_t>(0) : ParenthesisedNumber(rest);
    if (number && (!highest || *number > *highest)) highest = number;
  }
  const std::int64_t n = highest ? *highest + 1 : 0;
  return foundation::utils::JoinPath({directory, stem + "(" + std::to_string(n) + ")" + ext});
}

}  // namespace lumora::file_transfer::commands
