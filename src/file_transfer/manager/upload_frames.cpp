// The frames of uploads on "file": start, chunks, end and abort of the
// accepted transfers.
#include <utility>

#include "file_transfer/manager/manager.hpp"
#include "file_transfer/protocol/frame.hpp"
#include "file_transfer/receiver/receiver.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/printable/printable.hpp"
#include "foundation/text/text.hpp"

namespace lumora::file_transfer::manager {

using protocol::ControlMessage;
using protocol::FrameType;

void Manager::sendTransferError(std::uint64_t transferId, std::string text) {
  ControlMessage m;
  m.Op = protocol::kOpTransferError;
  m.TransferID = transferId;
  m.Error = protocol::ErrorMessage{"", std::move(text)};
  sendControl(m);
}

void Manager::handleFileMessage(std::string_view bytes, std::uint64_t channelGeneration) {
  {
    std::lock_guard lock(mu_);
    // A frame of a channel that was replaced meanwhile.
    if (channelGeneration != fileGeneration_) return;
  }
  protocol::DecodedFrame decoded = protocol::DecodeFrame(bytes);
  if (!decoded.status) {
    foundation::logger::Error(decoded.status.error().message());
    if (decoded.frame) failUploadFrame(decoded.frame->TransferID, channelGeneration);
    return;
  }
  const protocol::Frame& frame = *decoded.frame;
  switch (frame.Type) {
    case FrameType::kStart: {
      Result<protocol::FileHeader> header = protocol::ParseFileHeader(frame.Payload);
      if (!header) {
        // The transfer stays accepted: it may still be cancelled.
        foundation::logger::Error(header.error().message());
        return;
      }
      foundation::logger::Info(kLogUploadStart, frame.TransferID,
                               foundation::printable::SanitizePrintable(header->Name), header->Size,
                               header->Offset);
      handleUploadStart(frame.TransferID);
      return;
    }
    case FrameType::kChunk:
      if (frame.Offset == 0)
        foundation::logger::Info(kLogUploadFirstChunk, frame.TransferID, frame.Payload.size());
      handleUploadChunk(frame.TransferID, frame.Offset, frame.Payload);
      return;
    case FrameType::kEnd:
      foundation::logger::Info(kLogUploadEnd, frame.TransferID);
      handleUploadEnd(frame.TransferID, frame.Payload);
      return;
    case FrameType::kAbort:
      foundation::logger::Info(kLogUploadAbort, frame.TransferID);
      handleUploadAbort(frame.TransferID);
      return;
  }
}

void Manager::handleUploadStart(std::uint64_t transferId) {
  pendingUpload entry;
  bool expected = false;
  {
    std::lock_guard lock(mu_);
    if (uploadsClosed_) return;
    if (auto it = expectedUploads_.find(transferId); it != expectedUploads_.end()) {
      entry = std::move(it->second);
      expectedUploads_.erase(it);
      expected = true;
    }
    // A repeated start frame is ignored.
    if (receivers_.count(transferId) != 0) return;
  }
  if (!expected) {
    sendTransferError(transferId, std::string(protocol::kErrUnexpectedUploadStart));
    return;
  }
  receiver::UploadTarget target;
  target.destination = entry.fullPath;
  target.header = entry.header;
  target.header.Offset = entry.offset;
  target.verifiedResume = entry.verifiedResume;
  target.replaceExisting = entry.action == protocol::kActionOverride;
  // Takes the staging lock; the manager's lock is not held.
  Result<std::shared_ptr<receiver::FileReceiver>> made = receiver::NewFileReceiver(target);
  if (!made) {
    foundation::logger::Error(kLogUploadStartError, transferId, made.error().message());
    sendTransferError(transferId, protocol::fileTransferClientError(made.error()));
    finishUpload(transferId);
    return;
  }
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    // "file" closed or the transfer was cancelled meanwhile.
    keep = !uploadsClosed_ && activeUploads_.count(transferId) != 0;
    if (keep) receivers_[transferId] = *made;
  }
  if (!keep) (*made)->Abort();
}

void Manager::handleUploadChunk(std::uint64_t transferId, std::int64_t offset, std::string_view data) {
  std::shared_ptr<receiver::FileReceiver> r;
  {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(transferId);
    if (it == receivers_.end()) return;  // unknown: dropped
    r = it->second;
  }
  Status written = r->WriteChunk(offset, data);
  if (written) return;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(transferId);
    if (it != receivers_.end() && it->second == r) {
      receivers_.erase(it);
      mine = true;
    }
  }
  // A receiver taken meanwhile (a cancel, "file" closing) ends silently
  // with whoever took it.
  if (!mine) return;
  foundation::logger::Error(kLogUploadChunkError, transferId, written.error().message());
  sendTransferError(transferId, protocol::fileTransferClientError(written.error()));
  r->Abort();
  finishUpload(transferId);
}

void Manager::handleUploadEnd(std::uint64_t transferId, std::string_view endPayload) {
  std::shared_ptr<receiver::FileReceiver> r;
  {
    std::lock_guard lock(mu_);
    auto it = receivers_.find(transferId);
    if (it == receivers_.end()) return;
    r = std::move(it->second);
    receivers_.erase(it);
  }
  const std::string failed(protocol::kErrFileTransferFailed);
  // However it ends: the receiver is aborted (nothing once it was closed
  // and placed) and the upload's place is freed.
  const auto end = [&] {
    r->Abort();
    finishUpload(transferId);
  };
  if (Status closed = r->Close(); !closed) {
    foundation::logger::Error(kLogUploadCloseError, transferId, closed.error().message());
    sendTransferError(transferId, protocol::fileTransferClientError(closed.error()));
    return end();
  }
  if (Status sized = r->VerifySize(); !sized) {
    sendTransferError(transferId, protocol::fileTransferClientError(sized.error()));
    foundation::logger::Error(kLogUploadTransferError, transferId, sized.error().message());
    return end();
  }
  const protocol::FileHeader& header = r->Header();
  std::string hash;
  if (r->VerifiedResume() || !header.Checksum.empty() || header.Size > 0) {
    Result<std::string> hashed = r->Hash();
    if (!hashed || (!header.Checksum.empty() && !foundation::text::EqualFold(header.Checksum, *hashed))) {
      foundation::logger::Error(kLogUploadChecksumFailed, transferId);
      sendTransferError(transferId, failed);
      return end();
    }
    hash = std::move(*hashed);
  }
  if (r->VerifiedResume() && !receiver::EndPayloadMatches(endPayload, hash)) {
    foundation::logger::Error(kLogUploadChecksumFailed, transferId);
    sendTransferError(transferId, failed);
    return end();
  }
  if (Status meta = r->ApplyFinalMetadata(); !meta) {
    foundation::logger::Error(kLogUploadOwnershipFailed, transferId, meta.error().message());
    sendTransferError(transferId, failed);
    return end();
  }
  if (Status moved = r->MoveIntoPlace(); !moved) {
    foundation::logger::Error(kLogUploadFinalizationFailed, transferId, moved.error().message());
    sendTransferError(transferId, failed);
    return end();
  }
  ControlMessage complete;
  complete.Op = protocol::kOpTransferComplete;
  complete.TransferID = transferId;
  complete.Message = hash;
  sendControl(complete);
  foundation::logger::Info(kLogUploadComplete, transferId);
  end();
}

void Manager::failUploadFrame(std::uint64_t transferId, std::uint64_t channelGeneration) {
  bool active = false;
  {
    std::lock_guard lock(mu_);
    active = channelGeneration == fileGeneration_ && activeUploads_.count(transferId) != 0;
  }
  if (!active) return;
  handleUploadAbort(transferId);
  sendTransferError(transferId, std::string(protocol::kErrFileTransferFailed));
}

void Manager::handleUploadAbort(std::uint64_t transferId) {
  std::shared_ptr<receiver::FileReceiver> r;
  {
    std::lock_guard lock(mu_);
    if (auto it = receivers_.find(transferId); it != receivers_.end()) {
      r = std::move(it->second);
      receivers_.erase(it);
    }
  }
  if (r) r->Abort();
  finishUpload(transferId);
}

}  // namespace lumora::file_transfer::manager
