#include "desktop/wayland_clipboard/backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/wayland_clipboard_wire/wire.hpp"
#include "foundation/io_threads/task_group.hpp"
#include "foundation/logger/logger.hpp"

namespace lumora::desktop::wayland_clipboard {

namespace wire = desktop::wayland_clipboard_wire;
namespace logger = foundation::logger;
using Clock = std::chrono::steady_clock;
using wire::Context;
using wire::OwnedFd;
using wire::WirePtr;

namespace {

constexpr std::chrono::milliseconds kStopSlice{100};

std::string TrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  std::string_view s(v);
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsTextMIME(std::string_view mime) {
  return std::find(waylandClipboardTextMIMEs.begin(), waylandClipboardTextMIMEs.end(), mime) !=
         waylandClipboardTextMIMEs.end();
}

Error Canceled() { return Error::FromErrno(ECANCELED); }

std::string TooLarge(std::string_view prefix) {
  return std::string(prefix) + std::to_string(kWaylandClipboardLimit) + " bytes";
}

// Writes the whole text into a pasting client's pipe within 3 s. A pipe
// whose reader went away fails with EPIPE on this thread only: SIGPIPE is
// blocked here and a pending one is taken back.
void WriteTransfer(int fd, const std::string& text) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = Clock::now() + wire::kTransferTimeout;
  std::size_t done = 0;
  while (done < text.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      break;
    }
    done += static_cast<std::size_t>(w);
  }
}

struct waylandClipboardReadResult {
  std::string text;
  Status error;
};

// Reads a selection owner's pipe to its end: at most the limit, within the
// transfer time, abandoned when `stop` is stopped.
waylandClipboardReadResult readWaylandClipboardText(OwnedFd reader, std::stop_token stop) {
  waylandClipboardReadResult out;
  const int flags = ::fcntl(reader.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(reader.Get(), F_SETFL, flags | O_NONBLOCK);
  const auto deadline = Clock::now() + wire::kTransferTimeout;
  char buf[16384];
  for (;;) {
    if (stop.stop_requested()) {
      out.error = Canceled();
      return out;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      out.error = Error(std::string(kTransferTimedOut));
      return out;
    }
    pollfd p{reader.Get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStopSlice).count()));
    if (n < 0 && errno != EINTR) {
      out.error = Error::FromErrno(errno);
      return out;
    }
    if (n <= 0) continue;
    const ssize_t r = ::read(reader.Get(), buf, sizeof(buf));
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      out.error = Error::FromErrno(errno);
      return out;
    }
    if (r == 0) return out;
    out.text.append(buf, static_cast<std::size_t>(r));
    if (out.text.size() > kWaylandClipboardLimit) {
      out.text.resize(kWaylandClipboardLimit + 1);
      out.error = Error(TooLarge("Wayland clipboard text exceeds "));
      return out;
    }
  }
}

}  // namespace

// One offered text on its own connection.
struct waylandClipboardSource {
  // The back-end's tasks, which the serving loop's transfers join.
  std::shared_ptr<foundation::io_threads::TaskGroup> tasks;
  WirePtr wire;
  std::uint32_t sourceID = 0;
  std::string text;
  std::once_flag closeOnce;
  Status closeResult;
  std::atomic<int> serveSlot{0};

  Status Close() {
    std::call_once(closeOnce, [this] { closeResult = wire->Close(); });
    return closeResult;
  }
};

struct waylandDesktopClipboardBackend::State {
  std::shared_ptr<clipboard::ClipboardUpdates> updates = std::make_shared<clipboard::ClipboardUpdates>(1);
  std::once_flag watchOnce;
  // Stopped by Close and by the end of the watch's context.
  std::stop_source stopAll;

  std::mutex stateMu;
  bool closed = false;  // guarded by stateMu
  WirePtr watchWire;    // guarded by stateMu

  std::mutex clipboardMu;
  std::string last;               // guarded by clipboardMu
  bool lastHasText = false;       // guarded by clipboardMu
  bool initialized = false;       // guarded by clipboardMu
  std::string pending;            // guarded by clipboardMu
  bool hasPending = false;        // guarded by clipboardMu
  bool pendingConfirmed = false;  // guarded by clipboardMu

  std::mutex writeMu;
  std::shared_ptr<waylandClipboardSource> source;  // guarded by writeMu

  bool isClosed() {
    std::lock_guard lock(stateMu);
    return closed;
  }

  bool setWatchWire(const WirePtr& w) {
    std::lock_guard lock(stateMu);
    if (closed) return false;
    watchWire = w;
    return true;
  }

  void clearWatchWire(const WirePtr& w) {
    std::lock_guard lock(stateMu);
    if (watchWire == w) watchWire.reset();
  }

  void Close() {
    WirePtr w;
    {
      std::lock_guard lock(stateMu);
      if (closed) return;
      closed = true;
      w = std::move(watchWire);
    }
    stopAll.request_stop();
    if (w) (void)w->Close();
    std::shared_ptr<waylandClipboardSource> s;
    {
      std::lock_guard lock(writeMu);
      s = std::move(source);
    }
    if (s) (void)s->Close();
  }

  bool observe(const std::string& text, bool has_text) {
    std::lock_guard lock(clipboardMu);
    if (hasPending) {
      if (has_text && text == pending) {
        hasPending = false;
        pending.clear();
        last = text;
        lastHasText = true;
        initialized = true;
        return false;
      }
      if (pendingConfirmed) {
        hasPending = false;
        pending.clear();
      }
    }
    bool changed = false;
    if (initialized) {
      if (has_text != lastHasText) {
        changed = true;
      } else if (has_text) {
        changed = text != last;
      }
    }
    last = has_text ? text : std::string();
    lastHasText = has_text;
    initialized = true;
    return has_text && changed;
  }

  void ensureInitialized() {
    std::lock_guard lock(clipboardMu);
    if (!initialized) {
      last.clear();
      lastHasText = false;
      initialized = true;
    }
  }

  void setPending(const std::string& text) {
    std::lock_guard lock(clipboardMu);
    pending = text;
    hasPending = true;
    pendingConfirmed = false;
  }

  void clearPending(const std::string& text) {
    std::lock_guard lock(clipboardMu);
    if (hasPending && pending == text) {
      hasPending = false;
      pending.clear();
    }
  }

  void confirmPending(const std::string& text) {
    std::lock_guard lock(clipboardMu);
    if (hasPending && pending == text) pendingConfirmed = true;
  }

  struct SelectionText {
    std::string text;
    bool has_text = false;
  };

  Result<SelectionText> receiveWaylandClipboardSelection(std::stop_token stop, const WirePtr& w,
                                                         std::uint32_t offer_id,
                                                         const std::vector<std::string>& mimes) {
    if (offer_id == 0) return SelectionText{};
    std::string_view chosen;
    for (std::string_view m : waylandClipboardTextMIMEs) {
      if (std::find(mimes.begin(), mimes.end(), m) != mimes.end()) {
        chosen = m;
        break;
      }
    }
    if (chosen.empty()) return SelectionText{};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Error::FromErrno(errno);
    OwnedFd read_end(ends[0]);
    OwnedFd write_end(ends[1]);
    LUMORA_TRY(w->requestFD(offer_id, wire::op::kOfferReceive, wire::WaylandArgs().String(chosen).Bytes(),
                            write_end.Get()));
    write_end.Reset();
    auto result = readWaylandClipboardText(std::move(read_end), stop);
    if (!result.error) return result.error.error();
    return SelectionText{std::move(result.text), true};
  }

  // Runs the watch until its end; the error that ended it, if any.
  Status watch(std::stop_token stop) {
    auto connected = wire::connectWaylandClipboardDevice(Context{stop, {}}.Within(wire::kTransferTimeout));
    if (!connected) return std::move(connected).error();
    WirePtr w = std::move(*connected);
    if (!setWatchWire(w)) {
      (void)w->Close();
      return Ok();
    }
    Status result;
    {
      std::stop_callback closer(stop, [w] { (void)w->Close(); });
      result = watchEvents(stop, w);
    }
    clearWatchWire(w);
    (void)w->Close();
    return result;
  }

  Status watchEvents(std::stop_token stop, const WirePtr& w) {
    std::map<std::uint32_t, std::vector<std::string>> offers;
    w->setTransferDeadline(Context{stop, {}});
    auto callback = w->sync();
    if (!callback) return std::move(callback).error();
    bool publishing = false;
    for (;;) {
      auto ev = w->readEvent();
      if (!ev) return std::move(ev).error();
      if (!publishing && ev->object_id == *callback && ev->opcode == wire::op::kCallbackDone) {
        w->clearDeadline();
        ensureInitialized();
        publishing = true;
        continue;
      }
      LUMORA_TRY(handleWatchEvent(stop, w, *ev, offers, publishing));
    }
  }

  Status handleWatchEvent(std::stop_token stop, const WirePtr& w, const wire::WaylandEvent& ev,
                          std::map<std::uint32_t, std::vector<std::string>>& offers, bool publishing) {
    if (ev.object_id == wire::kDisplayID) {
      if (ev.opcode == wire::op::kDisplayError) return wire::decodeWaylandDisplayError(ev.args);
      return Ok();
    }
    if (ev.object_id == w->deviceID) {
      switch (ev.opcode) {
        case wire::op::kDeviceDataOffer: {
          const auto id = wire::waylandUint(ev.args, 0);
          if (!id) return Fail("unexpected EOF");
          offers[*id] = {};
          return Ok();
        }
        case wire::op::kDeviceSelection: {
          const auto id = wire::waylandUint(ev.args, 0);
          if (!id) return Fail("unexpected EOF");
          std::vector<std::string> mimes;
          if (auto it = offers.find(*id); it != offers.end()) mimes = it->second;
          auto read = receiveWaylandClipboardSelection(stop, w, *id, mimes);
          if (*id != 0) {
            offers.erase(*id);
            LUMORA_TRY(w->request(*id, wire::op::kOfferDestroy, {}));
          }
          if (!read) {
            if (stop.stop_requested()) return std::move(read).error();
            logger::Info(kSelectionUnreadable);
            logger::Error(read.error());
            return Ok();
          }
          if (observe(read->text, read->has_text) && publishing) {
            if (!updates->Push(read->text, stop)) return Canceled();
          }
          return Ok();
        }
        case wire::op::kDevicePrimarySelection: {
          const auto id = wire::waylandUint(ev.args, 0);
          if (id && *id != 0) {
            offers.erase(*id);
            LUMORA_TRY(w->request(*id, wire::op::kOfferDestroy, {}));
          }
          return Ok();
        }
        case wire::op::kDeviceFinished:
          return Fail(std::string(kDeviceInvalidated));
        default:
          return Ok();
      }
    }
    if (auto it = offers.find(ev.object_id); it != offers.end() && ev.opcode == wire::op::kOfferOffer) {
      auto mime = wire::decodeWaylandString(ev.args, 0);
      if (!mime) return std::move(mime).error();
      it->second.push_back(std::move(mime->text));
    }
    return Ok();
  }
};

namespace {

// Hands a pasting client the text on a transfer of its own; with all 8
// slots taken the descriptor is closed unwritten.
void serve(const std::shared_ptr<waylandClipboardSource>& src, const std::string& mime, OwnedFd fd) {
  int taken = src->serveSlot.load();
  do {
    if (taken >= kWaylandClipboardServeSlots) return;
  } while (!src->serveSlot.compare_exchange_weak(taken, taken + 1));
  auto transfer = [src, mime, fd = std::make_shared<OwnedFd>(std::move(fd))] {
    if (IsTextMIME(mime)) WriteTransfer(fd->Get(), src->text);
    fd->Reset();
    src->serveSlot.fetch_sub(1);
  };
  if (!src->tasks->Start(transfer)) src->serveSlot.fetch_sub(1);
}

Status handleSourceEvent(const std::shared_ptr<waylandClipboardSource>& src, const wire::WaylandEvent& ev) {
  if (ev.object_id == wire::kDisplayID && ev.opcode == wire::op::kDisplayError)
    return wire::decodeWaylandDisplayError(ev.args);
  if (ev.object_id != src->sourceID || ev.opcode != wire::op::kSourceSend) return Ok();
  auto mime = wire::decodeWaylandString(ev.args, 0);
  auto fd = src->wire->nextFD();
  if (!fd) return mime ? Error(std::string(kSendWithoutFd)) : std::move(mime).error();
  if (!mime) return std::move(mime).error();
  serve(src, mime->text, std::move(*fd));
  return Ok();
}

// Serves pasting clients until the source ends, then closes its wire.
void runSource(const std::shared_ptr<waylandClipboardSource>& src) {
  for (;;) {
    auto ev = src->wire->readEvent();
    if (!ev) break;
    if (ev->object_id == src->sourceID && ev->opcode == wire::op::kSourceCancelled) break;
    if (!handleSourceEvent(src, *ev)) break;
  }
  (void)src->Close();
}

}  // namespace

Result<std::shared_ptr<waylandClipboardSource>> startWaylandClipboardSource(
    const std::shared_ptr<foundation::io_threads::TaskGroup>& tasks, const Context& ctx,
    const std::string& text) {
  auto connected = wire::connectWaylandClipboardDevice(ctx);
  if (!connected) return std::move(connected).error();
  auto src = std::make_shared<waylandClipboardSource>();
  src->tasks = tasks;
  src->wire = std::move(*connected);
  src->text = text;
  auto fail = [&src](Error e) -> Result<std::shared_ptr<waylandClipboardSource>> {
    (void)src->wire->Close();
    return e;
  };
  const WirePtr& w = src->wire;
  w->setDeadlineFromContext(ctx);
  src->sourceID = w->newID();
  if (auto s = w->request(w->managerID, wire::op::kManagerCreateDataSource,
                          wire::WaylandArgs().Uint(src->sourceID).Bytes());
      !s)
    return fail(s.error());
  for (std::string_view m : waylandClipboardTextMIMEs) {
    if (auto s = w->request(src->sourceID, wire::op::kSourceOffer, wire::WaylandArgs().String(m).Bytes()); !s)
      return fail(s.error());
  }
  if (auto s = w->request(w->deviceID, wire::op::kDeviceSetSelection,
                          wire::WaylandArgs().Uint(src->sourceID).Bytes());
      !s)
    return fail(s.error());
  auto callback = w->sync();
  if (!callback) return fail(callback.error());
  for (;;) {
    auto ev = w->readEvent();
    if (!ev) return fail(ev.error());
    if (ev->object_id == *callback && ev->opcode == wire::op::kCallbackDone) break;
    if (ev->object_id == src->sourceID && ev->opcode == wire::op::kSourceCancelled)
      return fail(Error(std::string(kOwnershipCancelled)));
    if (auto s = handleSourceEvent(src, *ev); !s) return fail(s.error());
  }
  w->clearDeadline();
  if (!tasks->Start([src] { runSource(src); })) return fail(Canceled());
  return src;
}

waylandDesktopClipboardBackend::waylandDesktopClipboardBackend(foundation::io_threads::ThreadJoiner& threads)
    : tasks_(std::make_shared<foundation::io_threads::TaskGroup>(threads)),
      state_(std::make_shared<State>()) {}

waylandDesktopClipboardBackend::~waylandDesktopClipboardBackend() {
  state_->Close();
  // Closing ends the watch and the offered text; a transfer ends within its
  // own time. No task holds the back-end, so this never runs on one of them
  // and returns once every one has ended.
  tasks_->Close();
  tasks_->Wait();
}

void waylandDesktopClipboardBackend::Close() { state_->Close(); }

std::shared_ptr<clipboard::ClipboardUpdates> waylandDesktopClipboardBackend::Watch(std::stop_token stop) {
  std::call_once(state_->watchOnce, [this, stop] {
    auto st = state_;
    const bool started = tasks_->Start([st, stop] {
      // The watch ends with the caller's context or with Close.
      std::stop_callback link(stop, [st] { st->stopAll.request_stop(); });
      Status err = st->watch(st->stopAll.get_token());
      if (!err && !stop.stop_requested() && !st->isClosed()) {
        logger::Info(kWatchStopped);
        logger::Error(err.error());
      }
      st->Close();
      st->updates->Close();
    });
    if (!started) {
      st->Close();
      st->updates->Close();
    }
  });
  return state_->updates;
}

Status waylandDesktopClipboardBackend::Write(const std::string& text) {
  if (text.size() > kWaylandClipboardLimit) return Fail(TooLarge("clipboard text exceeds "));
  std::lock_guard lock(state_->writeMu);
  if (state_->isClosed()) return Fail(std::string(kBackendClosed));
  state_->setPending(text);
  auto src = startWaylandClipboardSource(
      tasks_, Context{state_->stopAll.get_token(), {}}.Within(wire::kTransferTimeout), text);
  if (!src) {
    state_->clearPending(text);
    return std::move(src).error();
  }
  state_->confirmPending(text);
  auto previous = std::exchange(state_->source, std::move(*src));
  if (previous) (void)previous->Close();
  return Ok();
}

Result<std::unique_ptr<waylandDesktopClipboardBackend>> newWaylandDesktopClipboardBackend(
    foundation::io_threads::ThreadJoiner& threads) {
  if (!EqualsIgnoringCase(TrimmedEnv("XDG_SESSION_TYPE"), "wayland")) return Fail(std::string(kNotWayland));
  if (TrimmedEnv("XDG_RUNTIME_DIR").empty() || TrimmedEnv("WAYLAND_DISPLAY").empty())
    return Fail(std::string(kNoDisplay));
  auto probe = wire::connectWaylandClipboardDevice(Context{}.Within(wire::kTransferTimeout));
  if (!probe) return std::move(probe).error();
  (void)(*probe)->Close();
  return std::unique_ptr<waylandDesktopClipboardBackend>(new waylandDesktopClipboardBackend(threads));
}

}  // namespace lumora::desktop::wayland_clipboard
