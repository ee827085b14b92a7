#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "file_transfer/protocol/control_message.hpp"
#include "foundation/base/result.hpp"

// The reception of one accepted upload: its bytes go into a staged file in
// the staging directory beside the destination, and only a complete,
// verified file is moved onto the destination, with a defined owner and
// mode.
//
// A verified-resume upload writes the staged file named after its
// destination and size, which outlives an interrupted upload so that a
// later one can continue from its prefix. Any other upload writes a new
// staged file under a random name, removed again when the upload does not
// complete; the destination is never touched before the final move.
namespace lumora::file_transfer::receiver {

inline constexpr std::string_view kErrInvalidSizeOrOffset = "invalid file size or resume offset";
inline constexpr std::string_view kErrNotRegularFile = "upload destination is not a regular file";
inline constexpr std::string_view kErrResumeOffsetChanged = "upload resume offset no longer matches the file";
inline constexpr std::string_view kErrReceiverClosed = "receiver closed";
inline constexpr std::string_view kErrInvalidChunkRange = "invalid upload chunk range";
inline constexpr std::string_view kErrIncompleteUpload = "incomplete upload";
inline constexpr std::string_view kErrStagedFileChanged = "staged upload file changed";
inline constexpr std::string_view kErrDestinationAppeared = "upload destination appeared meanwhile";

// The largest chunk a receiver writes at once.
inline constexpr std::size_t kMaxChunkPayload = 65536;

// What an accepted upload is: where it goes and how.
struct UploadTarget {
  std::string destination;      // absolute destination path
  protocol::FileHeader header;  // name, path, declared size, mime, declared checksum, start offset
  bool verifiedResume = false;
  // The destination existed at negotiation and the user chose to replace
  // it; otherwise the final move never replaces anything.
  bool replaceExisting = false;
};

// One upload being written. Every operation takes the receiver's own lock,
// so a cancel and a chunk on the same receiver are serialised. Blocking:
// every operation does file-system work.
class FileReceiver final {
 public:
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  const protocol::FileHeader& Header() const;
  // The staged file being written.
  const std::string& FullPath() const;
  // The destination.
  const std::string& FinalPath() const;
  bool VerifiedResume() const;
  std::int64_t Received() const;

  // Writes `data` at `offset`, which must be the bytes received so far;
  // the chunk must stay within the declared size.
  Status WriteChunk(std::int64_t offset, std::string_view data);
  // Flushes and closes the staged file; a second Close does nothing.
  Status Close();
  // Closes the staged file when open. A staged file of a verified-resume
  // upload stays for a resume; any other staged file is removed. Nothing
  // happens once the file was moved into place.
  void Abort();

  // After Close: opens the staged file again (no link, a regular file of
  // one link, owned by the effective user, the file that was written) and
  // checks the bytes received and its size against the declared size.
  Status VerifySize();
  // After VerifySize: the lower-case hex SHA-256 of the staged file.
  Result<std::string> Hash();
  // After VerifySize: the owner, group and mode the destination takes: a
  // replaced regular file's owner, group and mode & 0777, or for a new
  // file the directory's owner and group and its mode & 0664.
  Status ApplyFinalMetadata();
  // After ApplyFinalMetadata, under the staging lock: moves the staged file
  // onto the destination (replacing one only when that was chosen), drops
  // its retention record and an emptied staging directory.
  Status MoveIntoPlace();

  struct State;

 private:
  friend Result<std::shared_ptr<FileReceiver>> NewFileReceiver(const UploadTarget& target);
  explicit FileReceiver(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Under the staging lock: ensures the staging directory of the
// destination, creates (exclusively, without following links, mode 0600)
// or, for a resumed upload, reopens the staged file, checks it, and
// registers it with the retention registry. Takes the staging lock itself;
// never call it with a transfer manager's lock held.
Result<std::shared_ptr<FileReceiver>> NewFileReceiver(const UploadTarget& target);

// Whether `endPayload` is the hex SHA-256 `hash`, letter case ignored.
bool EndPayloadMatches(std::string_view endPayload, std::string_view hash);

}  // namespace lumora::file_transfer::receiver
