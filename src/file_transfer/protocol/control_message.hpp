#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"

// The JSON records of the file-transfer protocol. Every request of the
// browser and every reply of the device is one ControlMessage, carried on
// "control" (and, for the status operations, on "status") in the tunnel
// envelope {"type":"file-transfer","message":record}.
//
// Written form: members in the order of the fields below; every member is
// left out when empty, zero, false or absent, except where a field says
// otherwise. Read form: members the record does not have are ignored, a
// member of the wrong type fails the whole record, JSON null counts as
// absent.
namespace lumora::file_transfer::protocol {

// The envelope type.
inline constexpr std::string_view kTypeFileTransfer = "file-transfer";

// Operations of the browser.
inline constexpr std::string_view kOpCapabilitiesRequest = "capabilities.request";
inline constexpr std::string_view kOpUploadRequest = "upload.request";
inline constexpr std::string_view kOpUploadResolve = "upload.resolve";
inline constexpr std::string_view kOpUploadResumeResolve = "upload.resume.resolve";
inline constexpr std::string_view kOpUploadCancel = "upload.cancel";
inline constexpr std::string_view kOpDownloadRequest = "download.request";
inline constexpr std::string_view kOpTransferPause = "transfer.pause";
inline constexpr std::string_view kOpTransferResume = "transfer.resume";
inline constexpr std::string_view kOpTransferCancel = "transfer.cancel";
inline constexpr std::string_view kOpQueuePause = "queue.pause";
inline constexpr std::string_view kOpQueueResume = "queue.resume";
inline constexpr std::string_view kOpCommand = "command";

// Operations of the device.
inline constexpr std::string_view kOpCapabilities = "capabilities";
inline constexpr std::string_view kOpUploadReject = "upload.reject";
inline constexpr std::string_view kOpUploadConflict = "upload.conflict";
inline constexpr std::string_view kOpUploadSkipped = "upload.skipped";
inline constexpr std::string_view kOpUploadResumeOffer = "upload.resume.offer";
inline constexpr std::string_view kOpUploadAccept = "upload.accept";
inline constexpr std::string_view kOpDownloadManifest = "download.manifest";
inline constexpr std::string_view kOpDownloadError = "download.error";
inline constexpr std::string_view kOpTransferProgress = "transfer.progress";
inline constexpr std::string_view kOpTransferComplete = "transfer.complete";
inline constexpr std::string_view kOpTransferError = "transfer.error";
inline constexpr std::string_view kOpLog = "log";
inline constexpr std::string_view kOpConflict = "conflict";
inline constexpr std::string_view kOpListResult = "list.result";
inline constexpr std::string_view kOpListResultChunk = "list.result.chunk";

// TransferAction values; an empty action in a request counts as "none".
inline constexpr std::string_view kActionNone = "none";
inline constexpr std::string_view kActionSkip = "skip";
inline constexpr std::string_view kActionOverride = "override";
inline constexpr std::string_view kActionDuplicate = "duplicate";

// The resume version of verified resume, and what "capabilities" offers.
inline constexpr std::int64_t kResumeVersion = 2;

// Error texts that may be shown to the browser as they are.
inline constexpr std::string_view kErrInvalidFileName = "invalid file name";
inline constexpr std::string_view kErrInvalidFileSize = "invalid file size";
inline constexpr std::string_view kErrMissingFileName = "missing file name";
inline constexpr std::string_view kErrTransferCancelled = "transfer cancelled";
inline constexpr std::string_view kErrNoFilesToDownload = "no files to download";
inline constexpr std::string_view kErrFileChannelNotReady = "file channel not ready";
inline constexpr std::string_view kErrUnexpectedUploadStart = "unexpected upload start";
inline constexpr std::string_view kErrAbsolutePathNotAllowed = "absolute path not allowed";
inline constexpr std::string_view kErrPathEscapesBaseDirectory = "path escapes base directory";
// What the browser sees of every other error.
inline constexpr std::string_view kErrFileTransferFailed = "file transfer failed";

using TransferAction = std::string;

// One offered upload file.
struct FileDescriptor {
  std::string ClientID;  // "clientId"
  std::string Name;      // "name"
  std::string Path;      // "path": destination directory, relative to the base directory
  std::int64_t Size = 0;
  std::int64_t Mtime = 0;  // the browser's modification time
  std::string Mime;
  std::string Checksum;  // SHA-256 hex of the whole file
};

// One accepted or offered transfer.
struct TransferDescriptor {
  std::string ClientID;
  std::uint64_t TransferID = 0;
  std::string Path;
  std::string Name;
  std::int64_t Size = 0;
  std::int64_t Offset = 0;  // where the data starts
  std::string Checksum;
  std::string Action;
  bool VerifiedResume = false;
};

// The payload of a start frame. "name" and "size" are always written.
struct FileHeader {
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
  std::string Mime;
  std::string Checksum;
  std::int64_t Offset = 0;
};

struct ErrorMessage {
  std::string Code;
  std::string Message;
};

// One listing entry; every member is always written.
struct DirEntry {
  std::string Name;
  std::int64_t Size = 0;
  std::int64_t Mtime = 0;  // Unix milliseconds
  std::string Mode;
  std::string Owner;
  std::string Group;
  bool IsDir = false;
};

// One file-manager command as the gate hands it on.
struct CommandMessage {
  std::string RequestID;  // "id"
  std::string Cmd;
  std::string Entry;
  std::string Path;
  std::string Input;
};

// The one record of every operation.
struct ControlMessage {
  std::string Op;
  std::string RequestID;  // "id"
  std::string ClientID;   // "clientId"
  std::uint64_t TransferID = 0;
  std::string Path;
  std::string Entry;
  // Written whenever set, 0 included.
  std::optional<std::int64_t> IncomingSize;
  std::optional<std::int64_t> IncomingMtime;
  std::optional<std::int64_t> ExistingSize;
  std::optional<std::int64_t> ExistingMtime;
  std::string To;  // read and not used
  std::string Cmd;
  std::string Input;
  TransferAction Action;
  std::string Message;
  std::vector<DirEntry> Entries;
  std::int64_t ChunkIndex = 0;
  std::int64_t ChunkTotal = 0;
  std::vector<FileDescriptor> Files;
  std::vector<TransferDescriptor> Transfers;
  std::optional<ErrorMessage> Error;
  std::int64_t ResumeVersion = 0;
  std::int64_t Offset = 0;
  std::string PrefixHash;
  bool Accept = false;
  bool VerifiedResume = false;
  std::int64_t MaxChunkBytes = 0;
};

// Written forms.
void to_json(nlohmann::ordered_json& j, const FileDescriptor& v);
void to_json(nlohmann::ordered_json& j, const TransferDescriptor& v);
void to_json(nlohmann::ordered_json& j, const FileHeader& v);
void to_json(nlohmann::ordered_json& j, const ErrorMessage& v);
void to_json(nlohmann::ordered_json& j, const DirEntry& v);
void to_json(nlohmann::ordered_json& j, const CommandMessage& v);
void to_json(nlohmann::ordered_json& j, const ControlMessage& v);

// Read forms: nothing unless `j` is an object whose known members have the
// right types. The error names the member, never its value.
Result<ControlMessage> ParseControlMessage(const nlohmann::json& j);
Result<FileHeader> ParseFileHeader(const nlohmann::json& j);
Result<FileHeader> ParseFileHeader(std::string_view text);

// {"type":"file-transfer","message":record}; the envelope's other members
// stay empty and are left out.
nlohmann::ordered_json Envelope(const ControlMessage& message);

// The reply to "capabilities.request": resume version 2, verified resume,
// the largest chunk payload accepted (kMaxChunkBytes); no "id".
ControlMessage CapabilitiesMessage();

// {"op":"log","message":text}.
ControlMessage LogMessage(std::string text);

// The text the browser may see for an error: the error's whole text when it
// is one of the client-safe texts above, else "file transfer failed" (also
// for no error).
std::string fileTransferClientError(const Status& error);
std::string fileTransferClientError(const Error& error);

}  // namespace lumora::file_transfer::protocol
