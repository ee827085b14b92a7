#include "file_transfer/sender/sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/text/text.hpp"

namespace lumora::file_transfer::sender {
namespace {

Error PathError(std::string_view op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + foundation::text::QuoteText(path) + ": " + std::strerror(errnum),
               std::error_code(errnum, std::generic_category()));
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string Hex(const unsigned char* bytes, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<FileSender>> NewFileSender(const std::string& path, protocol::FileHeader header,
                                                  std::uint64_t transferId) {
  // Without blocking: a named pipe or a device must not hold up the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("open", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error("open " + foundation::text::QuoteText(path) + ": " + std::string(kErrNotRegularFile),
                      std::string(kCodeNotRegularFile)));
  }
  header.Size = static_cast<std::int64_t>(st.st_size);
  header.Offset = 0;
  return std::shared_ptr<FileSender>(new FileSender(transferId, std::move(header), path, fd));
}

FileSender::FileSender(std::uint64_t id, protocol::FileHeader header, std::string path, int fd)
    : id_(id), header_(std::move(header)), path_(std::move(path)), fd_(fd) {}

FileSender::~FileSender() { Close(); }

void FileSender::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FileSender::Pause() {
  bool expected = false;
  paused_.compare_exchange_strong(expected, true);
}

void FileSender::Resume() {
  bool expected = true;
  if (!paused_.compare_exchange_strong(expected, false)) return;
  {
    std::lock_guard lock(mu_);
    resumePending_ = true;
  }
  cv_.notify_all();
}

void FileSender::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelPending_ = true;
  }
  cv_.notify_all();
}

void FileSender::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool FileSender::TakeCancel() {
  std::lock_guard lock(mu_);
  return std::exchange(cancelPending_, false);
}

FileSender::Wake FileSender::WaitWhilePaused() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return resumePending_ || cancelPending_ || stopped_; });
  if (stopped_) return Wake::kStop;
  // A cancel wins over a resume that came with it.
  if (cancelPending_) {
    cancelPending_ = false;
    return Wake::kCancel;
  }
  resumePending_ = false;
  return Wake::kResume;
}

Result<std::string> FileSender::Send(const FrameSender& send) {
  if (fd_ < 0) return Fail(std::string(kErrSenderClosed));
  nlohmann::ordered_json header;
  to_json(header, header_);
  std::string headerText;
  try {
    headerText = header.dump();
  } catch (const std::exception& e) {
    // Invalid UTF-8 in a name.
    return Fail(std::string("marshal header: ") + e.what());
  }
  if (Status s = send(protocol::FrameType::kStart, id_, 0, headerText); !s) return Fail(s.error());

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot start");
  std::vector<char> buffer(protocol::kDownloadChunkBytes);
  for (;;) {
    if (TakeCancel()) return Fail(std::string(protocol::kErrTransferCancelled));
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Fail(std::string(kErrDownloadStopped));
    }
    if (paused_.load()) {
      const Wake wake = WaitWhilePaused();
      if (wake == Wake::kCancel) return Fail(std::string(protocol::kErrTransferCancelled));
      if (wake == Wake::kStop) return Fail(std::string(kErrDownloadStopped));
      continue;
    }
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path_, errno));
    }
    if (n == 0) {
      if (Status s = send(protocol::FrameType::kEnd, id_, offset_, {}); !s) return Fail(s.error());
      std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
      unsigned len = 0;
      if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return Fail("sha256: cannot finish");
      return Hex(digest.data(), len);
    }
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
    if (Status s = send(protocol::FrameType::kChunk, id_, offset_, chunk); !s) return Fail(s.error());
    offset_ += n;
  }
}

}  // namespace lumora::file_transfer::sender
