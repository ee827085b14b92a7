// Downloads: the walk of a "download.request", the queue that lets at most
// two downloads run, one thread per running download, and the
// flow-controlled send of their frames.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "file_transfer/manager/manager.hpp"
#include "file_transfer/manager/paths.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/printable/printable.hpp"
#include "foundation/text/text.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::file_transfer::manager {
namespace {

using protocol::ControlMessage;
using sender::FileSender;

Error PathError(std::string_view op, const std::string& path, int errnum) {
  return Error::FromErrno(std::string(op) + " " + foundation::text::QuoteText(path), errnum);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The directory entries' names, in lexical (byte) order.
Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("read", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// The depth-first walk of a download's root: the root first, then each
// directory's entries in lexical order; links are not descended into.
class Walk {
 public:
  Walk(std::string base, std::string root, std::atomic<std::uint64_t>& nextId)
      : base_(CleanPath(base)), root_(std::move(root)), nextId_(nextId) {}

  Status Run() { return Visit(root_); }

  std::vector<std::shared_ptr<FileSender>> senders;

 private:
  // An entry that is not sent: left out with a log line, unless the request
  // named it, which then fails.
  Status LeaveOut(const std::string& path) {
    if (path == root_)
      return Error(std::string(sender::kErrNotRegularFile) + ": " + foundation::text::QuoteText(path));
    foundation::logger::Info(kLogDownloadEntryLeftOut, foundation::printable::SanitizePrintable(path));
    return Ok();
  }

  Status Visit(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      Result<std::vector<std::string>> names = ReadNames(path);
      if (!names) return names.error();
      for (const std::string& name : *names) {
        if (Status s = Visit(JoinPath(path, name)); !s) return s;
      }
      return Ok();
    }
    // Named pipes, sockets and devices are never opened.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return LeaveOut(path);
    const std::string rel = std::filesystem::path(CleanPath(path)).lexically_relative(base_).string();
    if (rel.empty() || rel == ".." || rel.starts_with("../"))
      return Error("relative path of " + foundation::text::QuoteText(path));
    protocol::FileHeader header;
    header.Name = BaseOf(path);
    header.Path = DirOf(rel);
    const std::uint64_t id = ++nextId_;
    Result<std::shared_ptr<FileSender>> made = sender::NewFileSender(path, std::move(header), id);
    if (!made) {
      // A link to something other than a regular file.
      if (made.error().code() == sender::kCodeNotRegularFile) return LeaveOut(path);
      return made.error();
    }
    senders.push_back(std::move(*made));
    return Ok();
  }

  const std::string base_;
  const std::string root_;
  std::atomic<std::uint64_t>& nextId_;
};

ControlMessage DownloadError(std::string text) {
  ControlMessage m;
  m.Op = protocol::kOpDownloadError;
  m.Error = protocol::ErrorMessage{"", std::move(text)};
  return m;
}

}  // namespace

void Manager::handleDownloadRequest(const ControlMessage& message) {
  if (message.Entry.empty() && message.Path.empty()) return;
  const std::string target = message.Path.empty() ? message.Entry : message.Path + "/" + message.Entry;
  const std::string base = getBaseDir();
  Result<std::string> root = safeJoin(base, target);
  if (!root) {
    foundation::logger::Error(root.error().message());
    sendControl(DownloadError(protocol::fileTransferClientError(root.error())));
    return;
  }
  Walk walk(base, *root, nextTransferID_);
  if (Status s = walk.Run(); !s) {
    foundation::logger::Error(s.error().message());
    // The senders' descriptors close with them.
    walk.senders.clear();
    sendControl(DownloadError(protocol::fileTransferClientError(s.error())));
    return;
  }
  if (walk.senders.empty()) {
    sendControl(DownloadError(std::string(protocol::kErrNoFilesToDownload)));
    return;
  }
  ControlMessage manifest;
  manifest.Op = protocol::kOpDownloadManifest;
  for (const std::shared_ptr<FileSender>& s : walk.senders) {
    protocol::TransferDescriptor d;
    d.TransferID = s->ID();
    d.Path = s->Header().Path;
    d.Name = s->Header().Name;
    d.Size = s->Header().Size;
    manifest.Transfers.push_back(std::move(d));
  }
  {
    std::lock_guard lock(mu_);
    if (downloadsStopped_) return;
    for (std::shared_ptr<FileSender>& s : walk.senders) {
      downloadQueue_.push_back(s->ID());
      senders_[s->ID()] = std::move(s);
    }
  }
  sendControl(manifest);
  startDownloadQueue();
}

void Manager::startDownloadQueue() {
  for (;;) {
    std::vector<std::uint64_t> started;
    {
      std::lock_guard lock(mu_);
      if (downloadsStopped_) return;
      while (activeDownloads_.size() < kMaxActiveDownloads && !downloadQueue_.empty()) {
        const std::uint64_t id = downloadQueue_.front();
        downloadQueue_.pop_front();
        activeDownloads_.insert(id);
        started.push_back(id);
      }
    }
    if (started.empty()) return;
    bool refused = false;
    for (const std::uint64_t id : started) {
      const std::shared_ptr<Manager> self = shared_from_this();
      if (threads_ != nullptr && threads_->Start([self, id] { self->startSender(id); })) continue;
      // No thread for it: the download fails, and its place goes to the
      // next one.
      refused = true;
      endDownload(id, Fail(std::string("no thread for the download")), false);
    }
    if (!refused) return;
  }
}

void Manager::startSender(std::uint64_t transferId) {
  std::shared_ptr<FileSender> s;
  bool queuePaused = false;
  {
    std::lock_guard lock(mu_);
    auto it = senders_.find(transferId);
    if (it != senders_.end()) s = it->second;
    queuePaused = downloadQueuePaused_;
  }
  if (!s) {
    std::lock_guard lock(mu_);
    activeDownloads_.erase(transferId);
    return;
  }
  if (queuePaused) s->Pause();
  Result<std::string> result =
      s->Send([this](protocol::FrameType type, std::uint64_t id, std::int64_t offset,
                     std::string_view payload) { return sendFrameDirect(type, id, offset, payload); });
  s->Close();
  endDownload(transferId, result);
}

void Manager::endDownload(std::uint64_t transferId, const Result<std::string>& result, bool startNext) {
  std::shared_ptr<FileSender> s;
  {
    std::lock_guard lock(mu_);
    auto it = senders_.find(transferId);
    if (it != senders_.end()) {
      s = std::move(it->second);
      senders_.erase(it);
    }
    activeDownloads_.erase(transferId);
  }
  if (s) s->Close();
  // The next download begins before this one is reported.
  if (startNext) startDownloadQueue();
  ControlMessage m;
  m.TransferID = transferId;
  if (result) {
    m.Op = protocol::kOpTransferComplete;
    m.Message = *result;
    foundation::logger::Info(kLogDownloadComplete, transferId);
  } else {
    m.Op = protocol::kOpTransferError;
    m.Error = protocol::ErrorMessage{"", protocol::fileTransferClientError(result.error())};
    foundation::logger::Error(kLogDownloadError, transferId, result.error().message());
  }
  sendControl(m);
}

void Manager::pauseDownload(std::uint64_t transferId, bool pause) {
  std::shared_ptr<FileSender> s;
  {
    std::lock_guard lock(mu_);
    auto it = senders_.find(transferId);
    if (it == senders_.end()) return;
    s = it->second;
  }
  if (pause) {
    s->Pause();
  } else {
    s->Resume();
  }
}

void Manager::setDownloadQueuePaused(bool paused) {
  std::lock_guard lock(mu_);
  downloadQueuePaused_ = paused;
}

bool Manager::cancelDownload(std::uint64_t transferId) {
  std::shared_ptr<FileSender> s;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    auto it = senders_.find(transferId);
    if (it == senders_.end()) return false;
    s = it->second;
    auto q = std::find(downloadQueue_.begin(), downloadQueue_.end(), transferId);
    if (q != downloadQueue_.end()) {
      downloadQueue_.erase(q);
      senders_.erase(it);
      queued = true;
    }
  }
  if (queued) {
    // A queued download ends without a word.
    s->Close();
    return true;
  }
  s->Cancel();
  return true;
}

Status Manager::sendFrameDirect(protocol::FrameType type, std::uint64_t transferId, std::int64_t offset,
                                std::string_view payload) {
  std::shared_ptr<tunnel::webrtc_stack::DataChannel> channel;
  std::shared_ptr<sender::SentBytes> sent;
  {
    std::lock_guard lock(mu_);
    channel = fileChannel_;
    sent = fileSent_;
  }
  if (!channel || !sent) return Error(std::string(protocol::kErrFileChannelNotReady));
  const std::string frame = protocol::EncodeFrame(type, transferId, offset, payload);
  const sender::FlowChannel flow{
      [&channel] { return channel->BufferedAmount(); },
      [&channel](std::string_view bytes) { return channel->Send(bytes); },
      [&channel] { return channel->ReadyState() == tunnel::webrtc_stack::DataChannelState::kOpen; }};
  Result<std::uint64_t> mark = sender::SendWithFlowControl(flow, frame, *bufferLowCh_, sent.get());
  if (!mark) return mark.error();
  if (type != protocol::FrameType::kEnd) return Ok();
  // The frames of one channel leave its buffer in the order they were
  // sent: once the end frame has, so has the whole file.
  return sender::WaitUntilSent(flow, *sent, *mark, *bufferLowCh_);
}

void Manager::stopDownloads() {
  std::vector<std::shared_ptr<FileSender>> running;
  {
    std::lock_guard lock(mu_);
    if (downloadsStopped_) return;
    downloadsStopped_ = true;
    for (auto& [id, s] : senders_) {
      if (activeDownloads_.contains(id)) running.push_back(s);
    }
    // Queued downloads never start; their sources close with them.
    for (const std::uint64_t id : downloadQueue_) senders_.erase(id);
    downloadQueue_.clear();
  }
  for (const std::shared_ptr<FileSender>& s : running) s->Stop();
  bufferLowCh_->Close();
}

std::vector<std::uint64_t> Manager::activeDownloadIDs() const {
  std::lock_guard lock(mu_);
  return {activeDownloads_.begin(), activeDownloads_.end()};
}

std::vector<std::uint64_t> Manager::queuedDownloadIDs() const {
  std::lock_guard lock(mu_);
  return {downloadQueue_.begin(), downloadQueue_.end()};
}

}  // namespace lumora::file_transfer::manager
