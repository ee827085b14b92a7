#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::webserver::web_ui {

// One file of a read-only tree: its slash-separated path below the root
// ("index.html", "assets/app.js") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// A read-only tree of files held in memory; directories are the prefixes of
// the file paths. Names follow the rules of slash-separated file systems:
// "." is the root, and a name never starts or ends with "/" nor holds an
// empty, "." or ".." element. The tree does not own the bytes.
class FileTree {
 public:
  enum class Kind { kFile, kDirectory, kNotExist, kInvalid };
  struct DirEntry {
    std::string name;
    bool directory = false;
  };

  FileTree() = default;
  // Files with an invalid path are left out.
  explicit FileTree(std::span<const EmbeddedFile> files);

  // The web interface compiled into the program.
  static const FileTree& Embedded();

  static bool ValidName(std::string_view name);

  Kind Stat(std::string_view name) const;
  // The bytes of a file; nullopt for anything else.
  std::optional<std::string_view> ReadFile(std::string_view name) const;
  // The entries of a directory, sorted by name; empty for anything else.
  std::vector<DirEntry> ReadDir(std::string_view name) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

}  // namespace lumora::webserver::web_ui
