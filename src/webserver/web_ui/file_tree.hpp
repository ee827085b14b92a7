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
// ("index.html", "assets/app.js") and its bytes, with the same bytes
// compressed by gzip and by brotli where the build made them (empty when
// not).
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
  std::string_view gzip = {};
  std::string_view brotli = {};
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
  // A file with its compressed forms (empty when there is none) and its
  // entity tag: a quoted hash of its bytes, the same in every build that
  // carries the same bytes.
  struct File {
    std::string_view data;
    std::string_view gzip;
    std::string_view brotli;
    std::string etag;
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
  // The file with its compressed forms; null for anything else.
  const File* Open(std::string_view name) const;
  // The entries of a directory, sorted by name; empty for anything else.
  std::vector<DirEntry> ReadDir(std::string_view name) const;

 private:
  std::map<std::string, File, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

}  // namespace lumora::webserver::web_ui
