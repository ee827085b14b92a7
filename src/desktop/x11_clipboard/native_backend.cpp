#include "desktop/x11_clipboard/native_backend.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/x11_geometry/x_error.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/logger/logger.hpp"

namespace lumora::desktop::x11_clipboard {

namespace logger = foundation::logger;

struct nativeDesktopClipboardBackend::State {
  explicit State(std::shared_ptr<X11Clipboard> c) : clipboard(std::move(c)) {}

  const std::shared_ptr<X11Clipboard> clipboard;
  const std::shared_ptr<clipboard::ClipboardUpdates> updates =
      std::make_shared<clipboard::ClipboardUpdates>(1);
  std::once_flag watchOnce;
  // Stopped by Close and by the end of the watch's stop token.
  std::stop_source stopAll;
  std::atomic<bool> closed{false};

  std::mutex lastMu;
  // The text delivered last, the one present at the start or our own last
  // written (which is not sent back).
  std::string last;          // guarded by lastMu
  std::uint64_t writes = 0;  // guarded by lastMu

  std::mutex mu;
  std::condition_variable_any wake;
  bool watching = false;  // guarded by mu: the watch's thread has not let go

  // Waits one interval; false when the watch is to end.
  bool Sleep(std::stop_token stop) {
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, kX11ClipboardPollInterval, [] { return false; });
    return !stop.stop_requested();
  }

  void Poll() {
    const std::stop_token stop = stopAll.get_token();
    // The error logged last, until a read succeeds again.
    std::optional<std::string> reported;
    while (Sleep(stop)) {
      const std::uint64_t before = Writes();
      Result<std::optional<std::string>> read = clipboard->Read(stop);
      if (stop.stop_requested()) break;
      if (!read) {
        const std::string& why = read.error().message();
        if (why == x11_geometry::kErrDisplayLost || why == kErrClosed) {
          logger::Info(kLogWatchStopped);
          logger::Error(read.error());
          break;
        }
        if (reported != why) {
          logger::Info(kLogSelectionUnreadable);
          logger::Error(read.error());
          reported = why;
        }
        continue;
      }
      reported.reset();
      if (!read->has_value() || (*read)->empty()) continue;
      {
        std::lock_guard lock(lastMu);
        // A text read across one of our writes may be older than it.
        if (writes != before || **read == last) continue;
        last = **read;
      }
      if (!updates->Push(**read, stop)) break;
    }
  }

  std::uint64_t Writes() {
    std::lock_guard lock(lastMu);
    return writes;
  }

  void Ended() {
    updates->Close();
    {
      std::lock_guard lock(mu);
      watching = false;
    }
    wake.notify_all();
  }
};

nativeDesktopClipboardBackend::nativeDesktopClipboardBackend(std::shared_ptr<X11Clipboard> clipboard,
                                                             foundation::io_threads::ThreadJoiner& threads)
    : threads_(threads), state_(std::make_shared<State>(std::move(clipboard))) {}

nativeDesktopClipboardBackend::~nativeDesktopClipboardBackend() {
  Close();
  std::unique_lock lock(state_->mu);
  state_->wake.wait(lock, [this] { return !state_->watching; });
}

void nativeDesktopClipboardBackend::Close() {
  state_->closed = true;
  state_->stopAll.request_stop();
}

std::shared_ptr<clipboard::ClipboardUpdates> nativeDesktopClipboardBackend::Watch(std::stop_token stop) {
  std::call_once(state_->watchOnce, [this, &stop] {
    const std::shared_ptr<State> st = state_;
    // The text there now is the one not delivered; without one (or when it
    // cannot be read) the first text that comes is new.
    if (!stop.stop_requested()) {
      std::stop_callback early(stop, [st] { st->stopAll.request_stop(); });
      Result<std::optional<std::string>> now = st->clipboard->Read(st->stopAll.get_token());
      if (now && now->has_value()) {
        std::lock_guard lock(st->lastMu);
        st->last = std::move(**now);
      }
    }
    {
      std::lock_guard lock(st->mu);
      st->watching = true;
    }
    const bool started = threads_.Start([st, stop] {
      {
        std::stop_callback link(stop, [st] { st->stopAll.request_stop(); });
        st->Poll();
      }
      st->Ended();
    });
    if (!started) st->Ended();
  });
  return state_->updates;
}

Status nativeDesktopClipboardBackend::Write(const std::string& text) {
  if (state_->closed) return Fail(std::string(kErrBackendClosed));
  LUMORA_TRY(state_->clipboard->Write(text));
  std::lock_guard lock(state_->lastMu);
  state_->last = text;
  ++state_->writes;
  return Ok();
}

}  // namespace lumora::desktop::x11_clipboard
