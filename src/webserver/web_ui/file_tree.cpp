#include "webserver/web_ui/file_tree.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "webserver/web_ui/detail/embedded_files.hpp"

namespace lumora::webserver::web_ui {
namespace {

// FNV-1a over the bytes: a tag that changes with the content, not a
// protection against anyone.
std::string EntityTag(std::string_view data) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}-{:x}\"", h, data.size());
}

}  // namespace

FileTree::FileTree(std::span<const EmbeddedFile> files) {
  dirs_.insert(".");
  for (const EmbeddedFile& f : files) {
    if (f.path == "." || !ValidName(f.path)) continue;
    files_[std::string(f.path)] = File{f.data, f.gzip, f.brotli, EntityTag(f.data)};
    for (std::size_t slash = f.path.find('/'); slash != std::string_view::npos;
         slash = f.path.find('/', slash + 1)) {
      dirs_.insert(std::string(f.path.substr(0, slash)));
    }
  }
  // A path that is both a file and a directory prefix keeps the directory.
  for (const auto& d : dirs_) files_.erase(d);
}

const FileTree& FileTree::Embedded() {
  static const FileTree tree(detail::EmbeddedFiles());
  return tree;
}

bool FileTree::ValidName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view elem =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

FileTree::Kind FileTree::Stat(std::string_view name) const {
  if (!ValidName(name)) return Kind::kInvalid;
  if (files_.find(name) != files_.end()) return Kind::kFile;
  if (dirs_.find(name) != dirs_.end()) return Kind::kDirectory;
  return Kind::kNotExist;
}

std::optional<std::string_view> FileTree::ReadFile(std::string_view name) const {
  if (auto it = files_.find(name); it != files_.end()) return it->second.data;
  return std::nullopt;
}

const FileTree::File* FileTree::Open(std::string_view name) const {
  if (auto it = files_.find(name); it != files_.end()) return &it->second;
  return nullptr;
}

std::vector<FileTree::DirEntry> FileTree::ReadDir(std::string_view name) const {
  std::vector<DirEntry> out;
  if (Stat(name) != Kind::kDirectory) return out;
  const std::string prefix = name == "." ? std::string() : std::string(name) + "/";
  auto child = [&](const std::string& path) -> std::optional<std::string_view> {
    if (path == "." || !path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    return rest;
  };
  for (const auto& [path, data] : files_) {
    if (auto n = child(path)) out.push_back({std::string(*n), false});
  }
  for (const auto& path : dirs_) {
    if (auto n = child(path)) out.push_back({std::string(*n), true});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace lumora::webserver::web_ui
