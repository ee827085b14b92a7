#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "file_transfer/gate/gate.hpp"
#include "file_transfer/protocol/control_message.hpp"
#include "file_transfer/protocol/routing.hpp"
#include "file_transfer/sender/flow_control.hpp"
#include "file_transfer/sender/sender.hpp"

namespace lumora::tunnel::webrtc_stack {
class DataChannel;
}  // namespace lumora::tunnel::webrtc_stack

namespace lumora::foundation::io_threads {
class BlockingPool;
class ThreadJoiner;
class SerialQueue;
}  // namespace lumora::foundation::io_threads

namespace lumora::file_transfer::receiver {
class FileReceiver;
}  // namespace lumora::file_transfer::receiver

// The file-transfer engine of one tunnel: its "file" and "status" channels,
// the dispatch of the browser's operations, and the negotiation of uploads
// up to "upload.accept" (conflicts, duplicate names, resume offers of staged
// prefixes, and a queue that lets at most two uploads be active).
//
// Threads: HandleControl runs one operation at a time, in order, in the
// tunnel's file-transfer queue on the blocking pool (not on the peer's
// event thread: an operation may hash a staged prefix). The frames of one "file" channel are handled in order
// by a serial queue of that channel, also on the pool, never on the peer's event thread. One lock guards the
// maps, queues, channels and flags; it is never held across file-system work or a send. The transfer-id
// counter is a lock-free atomic.
namespace lumora::file_transfer::manager {

inline constexpr std::size_t kMaxActiveUploads = 2;
inline constexpr std::size_t kMaxActiveDownloads = 2;
// The buffered-amount-low threshold of "file".
inline constexpr std::uint64_t kFileChannelLowThreshold = 524288;

inline constexpr std::string_view kLogFileChannelAttached = "file-transfer file channel attached";
inline constexpr std::string_view kLogStatusChannelAttached = "file-transfer status channel attached";
inline constexpr std::string_view kLogUploadStagingError = "upload staging error";
inline constexpr std::string_view kLogDownloadComplete = "download transfer complete";
inline constexpr std::string_view kLogDownloadError = "download transfer error";
inline constexpr std::string_view kLogDownloadEntryLeftOut = "download entry left out, not a regular file:";
inline constexpr std::string_view kLogUploadStart = "file-transfer upload start";
inline constexpr std::string_view kLogUploadFirstChunk = "file-transfer upload first chunk";
inline constexpr std::string_view kLogUploadEnd = "file-transfer upload end";
inline constexpr std::string_view kLogUploadAbort = "file-transfer upload abort";
inline constexpr std::string_view kLogUploadStartError = "upload start error";
inline constexpr std::string_view kLogUploadChunkError = "upload chunk error";
inline constexpr std::string_view kLogUploadCloseError = "upload close error";
inline constexpr std::string_view kLogUploadTransferError = "upload transfer error";
inline constexpr std::string_view kLogUploadChecksumFailed = "upload checksum verification failed";
inline constexpr std::string_view kLogUploadOwnershipFailed = "upload ownership finalization failed";
inline constexpr std::string_view kLogUploadFinalizationFailed = "upload finalization failed";
inline constexpr std::string_view kLogUploadComplete = "upload transfer complete";

// One upload ready to be accepted.
struct queuedUpload {
  std::string clientID;
  protocol::FileHeader header;  // the stored name, the browser's relative path, size, mime, checksum, offset
  std::string fullPath;         // absolute destination
  protocol::TransferAction action;
  std::int64_t offset = 0;
  bool verifiedResume = false;
  std::string tempPath;  // the staged file of a verified-resume upload
};

// A file waiting for the answer to a conflict, or an accepted upload
// waiting for its start frame.
struct pendingUpload {
  std::string clientID;
  protocol::FileHeader header;
  std::int64_t mtime = 0;
  std::string fullPath;
  protocol::TransferAction action;
  std::int64_t offset = 0;
  bool verifiedResume = false;
  std::string tempPath;
};

class Manager final : public gate::TransferEngine, public std::enable_shared_from_this<Manager> {
 public:
  // `conn` is the tunnel's send on "control"; `pool` is the process's
  // blocking pool, where file-system work and hashing run; each running
  // download has a thread of `threads` (without one, downloads fail).
  Manager(protocol::ControlSend conn, foundation::io_threads::BlockingPool& pool,
          foundation::io_threads::ThreadJoiner* threads = nullptr);
  // Stops the downloads.
  ~Manager() override;

  void SetBaseDir(std::string path) override;
  std::string getBaseDir() const override;

  // The browser opened "file": its frames reach this manager (the channel's
  // message handler is the manager's from now on; its open and close stay
  // with the peer). A later attach starts a new session of uploads.
  void AttachFileChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& channel);
  // "file" closed: the uploads in progress are given up, start frames are
  // ignored until the next attach; pending conflicts stay.
  void abortUploadsOnClose();
  // The browser opened "status": the status operations go there while it
  // is open.
  void AttachStatusChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& channel);

  void HandleControl(const protocol::ControlMessage& message) override;

  // Ends an upload's bookkeeping; frees its place in the queue.
  void finishUpload(std::uint64_t transferId);
  // Accepts queued uploads while fewer than two are active.
  void startUploadQueue();

  // Sends one device operation (status channel or "control").
  void sendControl(const protocol::ControlMessage& message);

  // Starts queued downloads while fewer than two run.
  void startDownloadQueue();
  // Sends one frame on "file", holding back while its buffer is full. An
  // end frame's send returns once the download's frames have left the
  // buffer, so that a download is reported complete only when its data is
  // on its way; a channel closing before that fails it.
  Status sendFrameDirect(protocol::FrameType type, std::uint64_t transferId, std::int64_t offset,
                         std::string_view payload);
  // The tunnel ended: every download stops at once (a paused one too, and
  // one waiting on the buffer), queued ones are dropped, none starts again.
  void stopDownloads();

  // The accepted uploads whose data has not arrived (for the frame handling
  // and for tests).
  std::vector<std::uint64_t> activeUploadIDs() const;
  // The running and the queued downloads, the queue in its order.
  std::vector<std::uint64_t> activeDownloadIDs() const;
  std::vector<std::uint64_t> queuedDownloadIDs() const;

  // Blocks until the frames handed over so far have been handled. Never
  // call it from the frame handling.
  void Drain();

 private:
  // Tests hand frames to the frame handling directly.
  friend class ManagerFrames;

  void handleUploadRequest(const protocol::ControlMessage& message);
  void handleUploadResolve(const protocol::ControlMessage& message);
  void handleUploadResumeResolve(const protocol::ControlMessage& message);
  void handleUploadCancel(const std::string& clientId);
  void handleTransferCancel(std::uint64_t transferId);
  void prepareUpload(queuedUpload upload);
  // Frame handling (upload_frames.cpp); run by the channel's serial queue.
  // `channelGeneration` drops the frames of a channel replaced meanwhile.
  void handleFileMessage(std::string_view bytes, std::uint64_t channelGeneration);
  void handleUploadStart(std::uint64_t transferId);
  void handleUploadChunk(std::uint64_t transferId, std::int64_t offset, std::string_view data);
  void handleUploadEnd(std::uint64_t transferId, std::string_view endPayload);
  void handleUploadAbort(std::uint64_t transferId);
  // Fails an active upload whose frame was lost (undecodable, or refused by
  // the blocking pool): its receiver is aborted, its place freed and the
  // browser told with "transfer.error". Nothing for a transfer that is not
  // active, or for a frame of a channel replaced since (`channelGeneration`).
  void failUploadFrame(std::uint64_t transferId, std::uint64_t channelGeneration);
  void sendTransferError(std::uint64_t transferId, std::string text);
  void sendReject(const std::string& clientId, std::string text);
  void sendSkipped(const std::string& clientId, const std::string& name);

  // Downloads (downloads.cpp).
  void handleDownloadRequest(const protocol::ControlMessage& message);
  void startSender(std::uint64_t transferId);
  // Removes the download, starts the next ones (unless `startNext` is
  // false: the caller goes on starting them) and reports its end.
  void endDownload(std::uint64_t transferId, const Result<std::string>& result, bool startNext = true);
  void pauseDownload(std::uint64_t transferId, bool pause);
  void setDownloadQueuePaused(bool paused);
  // A "transfer.cancel" of a download; false when the id is not one.
  bool cancelDownload(std::uint64_t transferId);

  const protocol::ControlSend conn_;
  foundation::io_threads::BlockingPool& pool_;
  foundation::io_threads::ThreadJoiner* const threads_;
  // The buffered-amount-low events of "file"; closed by stopDownloads.
  const std::shared_ptr<sender::LowBufferSignal> bufferLowCh_;

  // Guards every field below except nextTransferID_.
  mutable std::mutex mu_;
  std::string baseDir_;
  std::shared_ptr<tunnel::webrtc_stack::DataChannel> fileChannel_;
  // The bytes the attached "file" channel took; a new count per attach.
  std::shared_ptr<sender::SentBytes> fileSent_;
  std::shared_ptr<tunnel::webrtc_stack::DataChannel> statusChannel_;
  // The frames of the attached "file" channel, in order; a new one per
  // attach.
  std::shared_ptr<foundation::io_threads::SerialQueue> frames_;
  std::uint64_t fileGeneration_ = 0;
  std::map<std::uint64_t, std::shared_ptr<receiver::FileReceiver>> receivers_;
  std::map<std::string, pendingUpload> pendingUploads_;
  std::map<std::string, queuedUpload> resumeOffers_;
  std::map<std::uint64_t, pendingUpload> expectedUploads_;
  std::set<std::uint64_t> activeUploads_;
  std::deque<queuedUpload> uploadQueue_;
  bool downloadQueuePaused_ = false;
  std::map<std::uint64_t, std::shared_ptr<sender::FileSender>> senders_;
  std::set<std::uint64_t> activeDownloads_;
  std::deque<std::uint64_t> downloadQueue_;
  bool downloadsStopped_ = false;
  bool uploadsClosed_ = false;

  std::atomic<std::uint64_t> nextTransferID_{0};
};

}  // namespace lumora::file_transfer::manager
