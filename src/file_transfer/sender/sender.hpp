#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "file_transfer/protocol/control_message.hpp"
#include "file_transfer/protocol/frame.hpp"
#include "file_transfer/sender/flow_control.hpp"
#include "foundation/base/result.hpp"

// One download: its source file, opened when the download is listed and
// kept open until it ends, sent as a start frame, chunks of at most 32768
// bytes and an end frame, with the SHA-256 of every byte sent.
//
// Threads: Send runs on the download's own task, which alone touches the
// source and the hash; Pause, Resume, Cancel and Stop may be called from
// any thread at any time and never wait.
namespace lumora::file_transfer::sender {

inline constexpr std::string_view kErrSenderClosed = "sender closed";
inline constexpr std::string_view kErrNotRegularFile = "not a regular file";
// The code of the error of a source that is not a regular file.
inline constexpr std::string_view kCodeNotRegularFile = "not-regular-file";

// Sends one frame; the flow-controlled send of the "file" channel.
using FrameSender = std::function<Status(protocol::FrameType type, std::uint64_t transferId,
                                         std::int64_t offset, std::string_view payload)>;

class FileSender {
 public:
  ~FileSender();
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  std::uint64_t ID() const { return id_; }
  // Name, relative directory and the size of the source as opened.
  const protocol::FileHeader& Header() const { return header_; }

  // Takes effect between two chunks. Pause only sets the mark when it was
  // clear; Resume only clears a set mark, and then posts one resume signal
  // (a pending signal absorbs it).
  void Pause();
  void Resume();
  bool Paused() const { return paused_.load(); }
  // Posts one cancel signal; Send ends with "transfer cancelled".
  void Cancel();
  // The tunnel ended: Send ends at its next step, a paused one at once.
  void Stop();

  // Sends the start frame, the chunks and the end frame through `send` and
  // gives the 64 lower-case hex digits of the SHA-256 of the bytes sent.
  Result<std::string> Send(const FrameSender& send);
  // Closes the source; Send afterwards fails with "sender closed".
  void Close();

 private:
  friend Result<std::shared_ptr<FileSender>> NewFileSender(const std::string& path,
                                                           protocol::FileHeader header,
                                                           std::uint64_t transferId);
  FileSender(std::uint64_t id, protocol::FileHeader header, std::string path, int fd);

  // What woke a paused Send.
  enum class Wake { kResume, kCancel, kStop };
  Wake WaitWhilePaused();
  bool TakeCancel();

  const std::uint64_t id_;
  protocol::FileHeader header_;
  const std::string path_;
  int fd_ = -1;
  std::int64_t offset_ = 0;
  std::atomic<bool> paused_{false};

  // The resume and cancel signal slots, and the stop mark.
  std::mutex mu_;
  std::condition_variable cv_;
  bool resumePending_ = false;
  bool cancelPending_ = false;
  bool stopped_ = false;
};

// Opens `path` for reading without blocking and without becoming its
// controlling terminal (a link is read through) and examines the open
// descriptor: only a regular file is taken ("not a regular file", with
// kCodeNotRegularFile, otherwise), and the header's size is the size found
// there. A failure to open is "open %q: %w".
Result<std::shared_ptr<FileSender>> NewFileSender(const std::string& path, protocol::FileHeader header,
                                                  std::uint64_t transferId);

}  // namespace lumora::file_transfer::sender
