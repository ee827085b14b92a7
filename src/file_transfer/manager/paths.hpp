#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "file_transfer/protocol/control_message.hpp"
#include "foundation/base/result.hpp"

// The path rules of uploads: relative paths are contained in the base
// directory lexically (links are not resolved), offered names are single
// entries, and an existing destination is a conflict unless an action
// settles it.
namespace lumora::file_transfer::manager {

// The lexical clean of a path: repeated separators, "." and ".." resolved;
// "" gives ".".
std::string CleanPath(std::string_view path);
// The directory part and the last element of a cleaned path.
std::string DirOf(std::string_view path);
std::string BaseOf(std::string_view path);

// `relative` inside `base`: "" gives `base`; a cleaned path starting with
// "/" fails with "absolute path not allowed", one that is ".." or starts
// with "../" with "path escapes base directory".
Result<std::string> safeJoin(std::string_view base, std::string_view relative);

// The destination of an offered file: its "path" (one leading "/" removed)
// inside `baseDir`, joined with its name; "missing file name", "invalid
// file name" ("." and "..", or holding "/", "\", ":" or NUL), "invalid file
// size" (negative).
Result<std::string> resolveUploadPath(std::string_view baseDir, const protocol::FileDescriptor& file);

// The outcome of the conflict rule for one destination.
struct ConflictDecision {
  std::string path;    // where the file will be stored
  std::string name;    // the stored name
  std::string action;  // the action applied
  bool conflict = false;
};

// The conflict rule: a missing destination is taken with "none" whatever
// the action; an existing one is taken with "override" or "skip", renamed
// with "duplicate", and is a conflict otherwise (also when it cannot be
// examined). Fails only when "duplicate" finds no free name.
Result<ConflictDecision> resolveUploadConflict(const std::string& fullPath, const std::string& name,
                                               std::string_view action);

// The first of "<stem>(N)<ext>" in `dir`, N = 1 ... 9999, that does not
// exist as an entry; the extension is the name from its last "." ("" when
// there is none; ".bashrc" is all extension). Fails when every one exists.
Result<std::string> createDuplicatePath(std::string_view dir, std::string_view name);

// "upload.conflict" for a destination: its directory and last element, the
// offered size (always written) and mtime (only when above 0), and the
// existing size and mtime (Unix milliseconds) when it can be examined.
protocol::ControlMessage uploadConflictMessage(const std::string& clientId, const std::string& fullPath,
                                               std::int64_t size, std::int64_t mtime);

}  // namespace lumora::file_transfer::manager
