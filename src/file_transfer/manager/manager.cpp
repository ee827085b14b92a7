#include "file_transfer/manager/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "file_transfer/manager/paths.hpp"
#include "file_transfer/protocol/frame.hpp"
#include "file_transfer/receiver/receiver.hpp"
#include "file_transfer/staging/staging.hpp"
#include "foundation/io_threads/serial_queue.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/printable/printable.hpp"
#include "foundation/utils/fd.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::file_transfer::manager {
namespace {

namespace ws = tunnel::webrtc_stack;
using protocol::ControlMessage;

std::string ActionOrNone(const std::string& action) {
  return action.empty() ? std::string(protocol::kActionNone) : action;
}

// The queued form of a file after its conflict decision.
queuedUpload Queued(const std::string& clientId, const protocol::FileHeader& offered,
                    const ConflictDecision& d, bool verifiedResume) {
  queuedUpload q;
  q.clientID = clientId;
  q.header.Name = d.name;
  q.header.Path = offered.Path;
  q.header.Size = offered.Size;
  q.header.Mime = offered.Mime;
  q.header.Checksum = offered.Checksum;
  q.header.Offset = 0;
  q.fullPath = d.path;
  q.action = d.action;
  q.offset = 0;
  q.verifiedResume = verifiedResume;
  return q;
}

}  // namespace

Manager::Manager(protocol::ControlSend conn, foundation::io_threads::BlockingPool& pool,
                 foundation::io_threads::ThreadJoiner* threads)
    : conn_(std::move(conn)),
      pool_(pool),
      threads_(threads),
      bufferLowCh_(std::make_shared<sender::LowBufferSignal>()) {}

Manager::~Manager() { stopDownloads(); }

void Manager::SetBaseDir(std::string path) {
  std::lock_guard lock(mu_);
  baseDir_ = std::move(path);
}

std::string Manager::getBaseDir() const {
  std::lock_guard lock(mu_);
  return baseDir_;
}

void Manager::AttachFileChannel(const std::shared_ptr<ws::DataChannel>& channel) {
  if (!channel) return;
  std::shared_ptr<foundation::io_threads::SerialQueue> frames =
      foundation::io_threads::SerialQueue::Create(pool_);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    fileChannel_ = channel;
    fileSent_ = std::make_shared<sender::SentBytes>();
    uploadsClosed_ = false;
    frames_ = frames;
    generation = ++fileGeneration_;
  }
  foundation::logger::Info(kLogFileChannelAttached,
                           foundation::printable::SanitizePrintable(channel->Label()));
  const std::weak_ptr<Manager> weak = weak_from_this();
  // Frames leave the peer's event thread at once: an end frame's flush and
  // hash run on the pool, one frame of this channel at a time.
  channel->OnMessage([weak, frames, generation](ws::DataChannelMessage m) {
    // The transfer the frame is for, read before its bytes move on.
    const std::optional<protocol::Frame> header = protocol::DecodeFrame(m.data).frame;
    const bool known = header.has_value();
    const std::uint64_t transferId = known ? header->TransferID : 0;
    const bool posted = frames->Post([weak, generation, data = std::move(m.data)] {
      if (std::shared_ptr<Manager> self = weak.lock()) self->handleFileMessage(data, generation);
    });
    if (posted) return;
    foundation::logger::Error("file-transfer frame dropped: the blocking pool is full");
    // A lost frame breaks its upload: it fails now, on both sides, rather
    // than waiting for an end that will never be handled. The queue is idle
    // (a refused post leaves no job of it running), so no frame of the
    // upload runs meanwhile.
    if (!known) return;
    if (std::shared_ptr<Manager> self = weak.lock()) self->failUploadFrame(transferId, generation);
  });
  // The level at which the frame sender is woken; it may be set before the
  // channel opens.
  channel->SetBufferedAmountLowThreshold(kFileChannelLowThreshold);
  channel->OnBufferedAmountLow([low = bufferLowCh_] { low->Post(); });
}

void Manager::AttachStatusChannel(const std::shared_ptr<ws::DataChannel>& channel) {
  if (!channel) return;
  {
    std::lock_guard lock(mu_);
    statusChannel_ = channel;
  }
  foundation::logger::Info(kLogStatusChannelAttached,
                           foundation::printable::SanitizePrintable(channel->Label()));
}

void Manager::sendControl(const ControlMessage& message) {
  std::shared_ptr<ws::DataChannel> status;
  {
    std::lock_guard lock(mu_);
    status = statusChannel_;
  }
  protocol::sendControl(message, status, conn_);
}

void Manager::HandleControl(const ControlMessage& message) {
  const std::string& op = message.Op;
  if (op == protocol::kOpCapabilitiesRequest) {
    sendControl(protocol::CapabilitiesMessage());
  } else if (op == protocol::kOpUploadRequest) {
    handleUploadRequest(message);
  } else if (op == protocol::kOpUploadResolve) {
    handleUploadResolve(message);
  } else if (op == protocol::kOpUploadResumeResolve) {
    handleUploadResumeResolve(message);
  } else if (op == protocol::kOpUploadCancel) {
    handleUploadCancel(message.ClientID);
  } else if (op == protocol::kOpTransferCancel) {
    handleTransferCancel(message.TransferID);
  } else if (op == protocol::kOpDownloadRequest) {
    handleDownloadRequest(message);
  } else if (op == protocol::kOpTransferPause) {
    pauseDownload(message.TransferID, true);
  } else if (op == protocol::kOpTransferResume) {
    pauseDownload(message.TransferID, false);
  } else if (op == protocol::kOpQueuePause) {
    setDownloadQueuePaused(true);
  } else if (op == protocol::kOpQueueResume) {
    setDownloadQueuePaused(false);
    startUploadQueue();
    startDownloadQueue();
  }
  // Any other op does nothing.
}

void Manager::sendReject(const std::string& clientId, std::string text) {
  ControlMessage m;
  m.Op = protocol::kOpUploadReject;
  m.ClientID = clientId;
  m.Error = protocol::ErrorMessage{"", std::move(text)};
  sendControl(m);
}

void Manager::sendSkipped(const std::string& clientId, const std::string& name) {
  ControlMessage m;
  m.Op = protocol::kOpUploadSkipped;
  m.ClientID = clientId;
  m.Entry = name;
  sendControl(m);
}

void Manager::handleUploadRequest(const ControlMessage& message) {
  if (message.Files.empty()) return;
  const std::string action = ActionOrNone(message.Action);
  const bool verified = message.ResumeVersion == protocol::kResumeVersion;
  const std::string base = getBaseDir();
  std::vector<queuedUpload> listed;
  for (const protocol::FileDescriptor& file : message.Files) {
    Result<std::string> destination = resolveUploadPath(base, file);
    if (!destination) {
      foundation::logger::Error(destination.error().message());
      sendReject(file.ClientID, protocol::fileTransferClientError(destination.error()));
      continue;
    }
    Result<ConflictDecision> decision = resolveUploadConflict(*destination, file.Name, action);
    if (!decision) {
      // Every duplicate name is taken: the file is refused, the existing
      // one stays as it is.
      foundation::logger::Error(decision.error().message());
      sendReject(file.ClientID, protocol::fileTransferClientError(decision.error()));
      continue;
    }
    const protocol::FileHeader offered{file.Name, file.Path, file.Size, file.Mime, file.Checksum, 0};
    if (decision->conflict) {
      pendingUpload p;
      p.clientID = file.ClientID;
      p.header = offered;
      p.mtime = file.Mtime;
      p.fullPath = *destination;
      p.action = action;
      p.offset = 0;
      p.verifiedResume = verified;
      {
        std::lock_guard lock(mu_);
        pendingUploads_[file.ClientID] = std::move(p);
      }
      sendControl(uploadConflictMessage(file.ClientID, *destination, file.Size, file.Mtime));
      continue;
    }
    if (decision->action == protocol::kActionSkip) {
      sendSkipped(file.ClientID, file.Name);
      continue;
    }
    listed.push_back(Queued(file.ClientID, offered, *decision, verified));
  }
  for (queuedUpload& upload : listed) prepareUpload(std::move(upload));
  if (!listed.empty()) startUploadQueue();
}

void Manager::handleUploadResolve(const ControlMessage& message) {
  if (message.ClientID.empty()) return;
  pendingUpload pending;
  {
    std::lock_guard lock(mu_);
    auto it = pendingUploads_.find(message.ClientID);
    if (it == pendingUploads_.end()) return;
    pending = it->second;
  }
  const std::string answer = ActionOrNone(message.Action);
  if (answer == protocol::kActionSkip) {
    {
      std::lock_guard lock(mu_);
      pendingUploads_.erase(message.ClientID);
    }
    sendSkipped(message.ClientID, pending.header.Name);
    return;
  }
  Result<ConflictDecision> decision = resolveUploadConflict(pending.fullPath, pending.header.Name, answer);
  if (!decision) {
    foundation::logger::Error(decision.error().message());
    {
      std::lock_guard lock(mu_);
      pendingUploads_.erase(message.ClientID);
    }
    sendReject(message.ClientID, protocol::fileTransferClientError(decision.error()));
    return;
  }
  if (decision->conflict) {
    sendControl(
        uploadConflictMessage(message.ClientID, pending.fullPath, pending.header.Size, pending.mtime));
    return;
  }
  {
    std::lock_guard lock(mu_);
    pendingUploads_.erase(message.ClientID);
  }
  prepareUpload(Queued(pending.clientID, pending.header, *decision, pending.verifiedResume));
  startUploadQueue();
}

void Manager::prepareUpload(queuedUpload upload) {
  if (!upload.verifiedResume) {
    std::lock_guard lock(mu_);
    uploadQueue_.push_back(std::move(upload));
    return;
  }
  Result<std::string> staged = staging::stagedUploadPath(upload.fullPath, upload.header.Size);
  if (!staged) {
    foundation::logger::Error(kLogUploadStagingError, staged.error().message());
    sendReject(upload.clientID, std::string(protocol::kErrFileTransferFailed));
    return;
  }
  upload.tempPath = *staged;
  // Opened without following a link or waiting on a FIFO, and examined on
  // the descriptor: only the effective user's own regular file of one link
  // is offered.
  foundation::utils::UniqueFd fd(
      ::open(upload.tempPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      std::lock_guard lock(mu_);
      uploadQueue_.push_back(std::move(upload));
    } else {
      sendReject(upload.clientID, std::string(protocol::kErrFileTransferFailed));
    }
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      st.st_size > upload.header.Size) {
    sendReject(upload.clientID, std::string(protocol::kErrFileTransferFailed));
    return;
  }
  if (st.st_size == 0) {
    std::lock_guard lock(mu_);
    uploadQueue_.push_back(std::move(upload));
    return;
  }
  Result<std::string> hash = staging::sha256Descriptor(fd.get(), upload.tempPath);
  if (!hash) {
    foundation::logger::Error(kLogUploadStagingError, hash.error().message());
    sendReject(upload.clientID, std::string(protocol::kErrFileTransferFailed));
    return;
  }
  upload.offset = static_cast<std::int64_t>(st.st_size);
  ControlMessage offer;
  offer.Op = protocol::kOpUploadResumeOffer;
  offer.ClientID = upload.clientID;
  offer.Offset = upload.offset;
  offer.PrefixHash = *hash;
  {
    std::lock_guard lock(mu_);
    resumeOffers_[upload.clientID] = std::move(upload);
  }
  sendControl(offer);
}

void Manager::handleUploadResumeResolve(const ControlMessage& message) {
  queuedUpload upload;
  {
    std::lock_guard lock(mu_);
    auto it = resumeOffers_.find(message.ClientID);
    if (it == resumeOffers_.end()) return;
    upload = std::move(it->second);
    resumeOffers_.erase(it);
  }
  if (message.Accept) {
    struct stat st {};
    if (::lstat(upload.tempPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::int64_t>(st.st_size) != upload.offset) {
      sendReject(upload.clientID, std::string(protocol::kErrFileTransferFailed));
      return;
    }
  } else {
    // The staged data is written again from its start.
    upload.offset = 0;
  }
  {
    std::lock_guard lock(mu_);
    uploadQueue_.push_back(std::move(upload));
  }
  startUploadQueue();
}

void Manager::handleUploadCancel(const std::string& clientId) {
  if (clientId.empty()) return;
  std::lock_guard lock(mu_);
  pendingUploads_.erase(clientId);
  resumeOffers_.erase(clientId);
  std::erase_if(uploadQueue_, [&clientId](const queuedUpload& q) { return q.clientID == clientId; });
}

void Manager::startUploadQueue() {
  ControlMessage accept;
  accept.Op = protocol::kOpUploadAccept;
  {
    std::lock_guard lock(mu_);
    while (activeUploads_.size() < kMaxActiveUploads && !uploadQueue_.empty()) {
      queuedUpload q = std::move(uploadQueue_.front());
      uploadQueue_.pop_front();
      const std::uint64_t id = ++nextTransferID_;
      pendingUpload p;
      p.clientID = q.clientID;
      p.header = q.header;
      p.header.Offset = q.offset;
      p.mtime = 0;
      p.fullPath = q.fullPath;
      p.action = q.action;
      p.offset = q.offset;
      p.verifiedResume = q.verifiedResume;
      p.tempPath = q.tempPath;
      expectedUploads_[id] = p;
      activeUploads_.insert(id);
      protocol::TransferDescriptor d;
      d.ClientID = q.clientID;
      d.TransferID = id;
      d.Path = DirOf(q.fullPath);
      d.Name = q.header.Name;
      d.Size = q.header.Size;
      d.Offset = q.offset;
      d.Action = q.action;
      d.VerifiedResume = q.verifiedResume;
      accept.Transfers.push_back(std::move(d));
    }
  }
  if (!accept.Transfers.empty()) sendControl(accept);
}

void Manager::finishUpload(std::uint64_t transferId) {
  bool was_active = false;
  {
    std::lock_guard lock(mu_);
    was_active = activeUploads_.erase(transferId) != 0;
    expectedUploads_.erase(transferId);
  }
  if (was_active) startUploadQueue();
}

void Manager::handleTransferCancel(std::uint64_t transferId) {
  if (cancelDownload(transferId)) return;
  bool was_upload = false;
  std::shared_ptr<receiver::FileReceiver> r;
  {
    std::lock_guard lock(mu_);
    if (auto it = receivers_.find(transferId); it != receivers_.end()) {
      r = std::move(it->second);
      receivers_.erase(it);
    }
    const bool expected = expectedUploads_.erase(transferId) != 0;
    const bool active = activeUploads_.erase(transferId) != 0;
    was_upload = expected || active;
  }
  // Nothing is sent for an upload.
  if (r) r->Abort();
  if (was_upload) startUploadQueue();
}

void Manager::abortUploadsOnClose() {
  std::map<std::uint64_t, std::shared_ptr<receiver::FileReceiver>> taken;
  std::shared_ptr<foundation::io_threads::SerialQueue> frames;
  {
    std::lock_guard lock(mu_);
    uploadsClosed_ = true;
    taken.swap(receivers_);
    expectedUploads_.clear();
    activeUploads_.clear();
    uploadQueue_.clear();
    resumeOffers_.clear();
    frames = frames_;
    // Pending conflicts stay: the browser may still answer them.
  }
  if (taken.empty()) return;
  // Silently, behind the channel's frames, off the caller's thread.
  auto abortAll = [taken = std::move(taken)]() mutable {
    for (auto& [id, r] : taken) r->Abort();
    taken.clear();
  };
  auto shared = std::make_shared<decltype(abortAll)>(std::move(abortAll));
  if (!frames || !frames->Post([shared] { (*shared)(); })) (*shared)();
}

void Manager::Drain() {
  std::shared_ptr<foundation::io_threads::SerialQueue> frames;
  {
    std::lock_guard lock(mu_);
    frames = frames_;
  }
  if (frames) frames->Drain();
}

std::vector<std::uint64_t> Manager::activeUploadIDs() const {
  std::lock_guard lock(mu_);
  return {activeUploads_.begin(), activeUploads_.end()};
}

}  // namespace lumora::file_transfer::manager
