#include "file_transfer/commands/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/utils/paths.hpp"

namespace lumora::file_transfer::commands {
namespace {
using foundation::utils::CleanPath;
}  // namespace

Result<std::string> RelativePath(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  const std::string target = CleanPath(target_path);
  if (target == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_rooted = !base.empty() && base.front() == '/';
  const bool target_rooted = !target.empty() && target.front() == '/';
  if (base_rooted != target_rooted) {
    return Fail("Rel: can't make " + target + " relative to " + base);
  }
  // Walk both paths element by element while they agree.
  const std::size_t bl = base.size();
  const std::size_t tl = target.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    if (std::string_view(target).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Fail("Rel: can't make " + target + " relative to " + base);
  }
  if (b0 != bl) {
    // Up once for each remaining element of base, then down into target.
    std::string out = "..";
    for (std::size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out += '/';
      out += target.substr(t0);
    }
    return out;
  }
  return target.substr(t0);
}

bool pathIsInside(std::string_view base, std::string_view target) {
  Result<std::string> rel = RelativePath(CleanPath(base), CleanPath(target));
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../");
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Error::FromErrno("getwd", errno);
    buf.resize(buf.size() * 2);
  }
  return foundation::utils::JoinPath({buf.data(), path});
}

std::string resolveHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      if (buf[0] != '\0') return buf.data();
      break;
    }
    if (errno != ERANGE) break;
    buf.resize(buf.size() * 2);
  }
  return "/";
}

std::string LastElement(std::string_view path) {
  const std::string clean = CleanPath(path);
  if (clean == "/") return clean;
  return foundation::utils::BaseName(clean);
}

std::string_view Extension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace lumora::file_transfer::commands
