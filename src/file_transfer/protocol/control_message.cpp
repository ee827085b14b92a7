#include "file_transfer/protocol/control_message.hpp"

#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "file_transfer/protocol/frame.hpp"
#include "foundation/json_input/json_input.hpp"
#include "foundation/json_input/members.hpp"

namespace lumora::file_transfer::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace json_input = foundation::json_input;

// ---- writing ----

void PutText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <typename N>
void PutNumber(ordered_json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}
void PutOptional(ordered_json& j, const char* key, const std::optional<std::int64_t>& v) {
  if (v) j[key] = *v;
}
void PutBool(ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
template <typename T>
void PutList(ordered_json& j, const char* key, const std::vector<T>& list) {
  if (list.empty()) return;
  ordered_json a = ordered_json::array();
  for (const T& v : list) a.push_back(v);
  j[key] = std::move(a);
}

// ---- reading ----

// Reads the members of one object by foundation/json_input's rule (absent
// or null leaves the field as it is); the first wrongly typed member is
// kept as the error and the rest is skipped.
class Reader {
 public:
  explicit Reader(const json& j) : j_(j) {}

  void Text(const char* key, std::string& out) {
    if (const json* v = Find(key)) Check(json_input::Text(*v, out), key);
  }
  void Int(const char* key, std::int64_t& out) {
    if (const json* v = Find(key)) Check(json_input::Int64(*v, out), key);
  }
  void Int(const char* key, std::optional<std::int64_t>& out) {
    std::int64_t v = 0;
    if (Find(key) == nullptr) return;
    Int(key, v);
    if (ok()) out = v;
  }
  void Unsigned(const char* key, std::uint64_t& out) {
    if (const json* v = Find(key)) Check(json_input::UInt64(*v, out), key);
  }
  void Bool(const char* key, bool& out) {
    if (const json* v = Find(key)) Check(json_input::Bool(*v, out), key);
  }
  template <typename T, typename ReadOne>
  void List(const char* key, std::vector<T>& out, ReadOne read_one) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) {
      Wrong(key);
      return;
    }
    out.clear();
    for (const json& item : *v) {
      Result<T> one = read_one(item);
      if (!one) {
        Fail(Error(std::string(key) + ": " + one.error().message()));
        return;
      }
      out.push_back(std::move(*one));
    }
  }
  template <typename T, typename ReadOne>
  void Object(const char* key, std::optional<T>& out, ReadOne read_one) {
    const json* v = Find(key);
    if (v == nullptr) return;
    Result<T> one = read_one(*v);
    if (!one) {
      Fail(Error(std::string(key) + ": " + one.error().message()));
      return;
    }
    out = std::move(*one);
  }

  bool ok() const { return status_.has_value(); }
  const Status& status() const { return status_; }

 private:
  const json* Find(const char* key) const { return ok() ? json_input::Member(j_, key) : nullptr; }
  void Check(json_input::Taken taken, const char* key) {
    if (taken == json_input::Taken::kWrongType) Wrong(key);
  }
  void Wrong(const char* key) { Fail(Error(std::string("wrong type of member \"") + key + "\"")); }
  void Fail(Error e) {
    if (ok()) status_ = std::move(e);
  }

  const json& j_;
  Status status_;
};

Error NotAnObject() { return Error(std::string("not a JSON object")); }

Result<FileDescriptor> ReadFileDescriptor(const json& j) {
  if (!j.is_object()) return NotAnObject();
  FileDescriptor v;
  Reader r(j);
  r.Text("clientId", v.ClientID);
  r.Text("name", v.Name);
  r.Text("path", v.Path);
  r.Int("size", v.Size);
  r.Int("mtime", v.Mtime);
  r.Text("mime", v.Mime);
  r.Text("checksum", v.Checksum);
  if (!r.ok()) return r.status().error();
  return v;
}

Result<TransferDescriptor> ReadTransferDescriptor(const json& j) {
  if (!j.is_object()) return NotAnObject();
  TransferDescriptor v;
  Reader r(j);
  r.Text("clientId", v.ClientID);
  r.Unsigned("transferId", v.TransferID);
  r.Text("path", v.Path);
  r.Text("name", v.Name);
  r.Int("size", v.Size);
  r.Int("offset", v.Offset);
  r.Text("checksum", v.Checksum);
  r.Text("action", v.Action);
  r.Bool("verifiedResume", v.VerifiedResume);
  if (!r.ok()) return r.status().error();
  return v;
}

Result<DirEntry> ReadDirEntry(const json& j) {
  if (!j.is_object()) return NotAnObject();
  DirEntry v;
  Reader r(j);
  r.Text("name", v.Name);
  r.Int("size", v.Size);
  r.Int("mtime", v.Mtime);
  r.Text("mode", v.Mode);
  r.Text("owner", v.Owner);
  r.Text("group", v.Group);
  r.Bool("isDir", v.IsDir);
  if (!r.ok()) return r.status().error();
  return v;
}

Result<ErrorMessage> ReadErrorMessage(const json& j) {
  if (!j.is_object()) return NotAnObject();
  ErrorMessage v;
  Reader r(j);
  r.Text("code", v.Code);
  r.Text("message", v.Message);
  if (!r.ok()) return r.status().error();
  return v;
}

}  // namespace

void to_json(ordered_json& j, const FileDescriptor& v) {
  j = ordered_json::object();
  PutText(j, "clientId", v.ClientID);
  PutText(j, "name", v.Name);
  PutText(j, "path", v.Path);
  PutNumber(j, "size", v.Size);
  PutNumber(j, "mtime", v.Mtime);
  PutText(j, "mime", v.Mime);
  PutText(j, "checksum", v.Checksum);
}

void to_json(ordered_json& j, const TransferDescriptor& v) {
  j = ordered_json::object();
  PutText(j, "clientId", v.ClientID);
  PutNumber(j, "transferId", v.TransferID);
  PutText(j, "path", v.Path);
  PutText(j, "name", v.Name);
  PutNumber(j, "size", v.Size);
  PutNumber(j, "offset", v.Offset);
  PutText(j, "checksum", v.Checksum);
  PutText(j, "action", v.Action);
  PutBool(j, "verifiedResume", v.VerifiedResume);
}

void to_json(ordered_json& j, const FileHeader& v) {
  j = ordered_json::object();
  j["name"] = v.Name;
  PutText(j, "path", v.Path);
  j["size"] = v.Size;
  PutText(j, "mime", v.Mime);
  PutText(j, "checksum", v.Checksum);
  PutNumber(j, "offset", v.Offset);
}

void to_json(ordered_json& j, const ErrorMessage& v) {
  j = ordered_json::object();
  PutText(j, "code", v.Code);
  PutText(j, "message", v.Message);
}

void to_json(ordered_json& j, const DirEntry& v) {
  j = ordered_json::object();
  j["name"] = v.Name;
  j["size"] = v.Size;
  j["mtime"] = v.Mtime;
  j["mode"] = v.Mode;
  j["owner"] = v.Owner;
  j["group"] = v.Group;
  j["isDir"] = v.IsDir;
}

void to_json(ordered_json& j, const CommandMessage& v) {
  j = ordered_json::object();
  PutText(j, "id", v.RequestID);
  PutText(j, "cmd", v.Cmd);
  PutText(j, "entry", v.Entry);
  PutText(j, "path", v.Path);
  PutText(j, "input", v.Input);
}

void to_json(ordered_json& j, const ControlMessage& v) {
  j = ordered_json::object();
  PutText(j, "op", v.Op);
  PutText(j, "id", v.RequestID);
  PutText(j, "clientId", v.ClientID);
  PutNumber(j, "transferId", v.TransferID);
  PutText(j, "path", v.Path);
  PutText(j, "entry", v.Entry);
  PutOptional(j, "incomingSize", v.IncomingSize);
  PutOptional(j, "incomingMtime", v.IncomingMtime);
  PutOptional(j, "existingSize", v.ExistingSize);
  PutOptional(j, "existingMtime", v.ExistingMtime);
  PutText(j, "to", v.To);
  PutText(j, "cmd", v.Cmd);
  PutText(j, "input", v.Input);
  PutText(j, "action", v.Action);
  PutText(j, "message", v.Message);
  PutList(j, "entries", v.Entries);
  PutNumber(j, "chunkIndex", v.ChunkIndex);
  PutNumber(j, "chunkTotal", v.ChunkTotal);
  PutList(j, "files", v.Files);
  PutList(j, "transfers", v.Transfers);
  if (v.Error) j["error"] = *v.Error;
  PutNumber(j, "resumeVersion", v.ResumeVersion);
  PutNumber(j, "offset", v.Offset);
  PutText(j, "prefixHash", v.PrefixHash);
  PutBool(j, "accept", v.Accept);
  PutBool(j, "verifiedResume", v.VerifiedResume);
  PutNumber(j, "maxChunkBytes", v.MaxChunkBytes);
}

Result<ControlMessage> ParseControlMessage(const json& j) {
  if (!j.is_object()) return NotAnObject();
  ControlMessage v;
  Reader r(j);
  r.Text("op", v.Op);
  r.Text("id", v.RequestID);
  r.Text("clientId", v.ClientID);
  r.Unsigned("transferId", v.TransferID);
  r.Text("path", v.Path);
  r.Text("entry", v.Entry);
  r.Int("incomingSize", v.IncomingSize);
  r.Int("incomingMtime", v.IncomingMtime);
  r.Int("existingSize", v.ExistingSize);
  r.Int("existingMtime", v.ExistingMtime);
  r.Text("to", v.To);
  r.Text("cmd", v.Cmd);
  r.Text("input", v.Input);
  r.Text("action", v.Action);
  r.Text("message", v.Message);
  r.List("entries", v.Entries, ReadDirEntry);
  r.Int("chunkIndex", v.ChunkIndex);
  r.Int("chunkTotal", v.ChunkTotal);
  r.List("files", v.Files, ReadFileDescriptor);
  r.List("transfers", v.Transfers, ReadTransferDescriptor);
  r.Object("error", v.Error, ReadErrorMessage);
  r.Int("resumeVersion", v.ResumeVersion);
  r.Int("offset", v.Offset);
  r.Text("prefixHash", v.PrefixHash);
  r.Bool("accept", v.Accept);
  r.Bool("verifiedResume", v.VerifiedResume);
  r.Int("maxChunkBytes", v.MaxChunkBytes);
  if (!r.ok()) return r.status().error();
  return v;
}

Result<FileHeader> ParseFileHeader(const json& j) {
  if (!j.is_object()) return NotAnObject();
  FileHeader v;
  Reader r(j);
  r.Text("name", v.Name);
  r.Text("path", v.Path);
  r.Int("size", v.Size);
  r.Text("mime", v.Mime);
  r.Text("checksum", v.Checksum);
  r.Int("offset", v.Offset);
  if (!r.ok()) return r.status().error();
  return v;
}

Result<FileHeader> ParseFileHeader(std::string_view text) {
  Result<json> j = foundation::json_input::Parse(text);
  if (!j) return j.error();
  return ParseFileHeader(*j);
}

ordered_json Envelope(const ControlMessage& message) {
  ordered_json envelope = ordered_json::object();
  envelope["type"] = kTypeFileTransfer;
  envelope["message"] = message;
  return envelope;
}

ControlMessage CapabilitiesMessage() {
  ControlMessage m;
  m.Op = kOpCapabilities;
  m.ResumeVersion = kResumeVersion;
  m.VerifiedResume = true;
  m.MaxChunkBytes = kMaxChunkBytes;
  return m;
}

ControlMessage LogMessage(std::string text) {
  ControlMessage m;
  m.Op = kOpLog;
  m.Message = std::move(text);
  return m;
}

std::string fileTransferClientError(const Error& error) {
  static constexpr std::array<std::string_view, 9> kSafe = {
      kErrInvalidFileName,       kErrInvalidFileSize,        kErrMissingFileName,
      kErrTransferCancelled,     kErrNoFilesToDownload,      kErrFileChannelNotReady,
      kErrUnexpectedUploadStart, kErrAbsolutePathNotAllowed, kErrPathEscapesBaseDirectory,
  };
  for (std::string_view safe : kSafe) {
    if (error.message() == safe) return std::string(safe);
  }
  return std::string(kErrFileTransferFailed);
}

std::string fileTransferClientError(const Status& error) {
  if (error) return std::string(kErrFileTransferFailed);
  return fileTransferClientError(error.error());
}

}  // namespace lumora::file_transfer::protocol
