#include "remote_desktop/clipboard/clipboard_sync.hpp"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/wayland_clipboard/backend.hpp"
#include "desktop/x11_clipboard/native_backend.hpp"
#include "desktop/x11_clipboard/x11_clipboard.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"

namespace lumora::remote_desktop::clipboard {

namespace logger = foundation::logger;
namespace tc = tunnel::tunnel_connection;

// ---- the back-ends ----

DesktopClipboardBackends::DesktopClipboardBackends(foundation::io_threads::ThreadJoiner& threads)
    : threads_(threads) {}

DesktopClipboardBackends::~DesktopClipboardBackends() {
  // Its serving loop ends here, even while a back-end is still around.
  if (x11_ && *x11_) (**x11_)->Close();
}

Result<std::shared_ptr<desktopClipboardBackend>> DesktopClipboardBackends::newDesktopClipboardBackend() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && foundation::text::EqualFold(foundation::text::TrimSpace(session), "wayland")) {
    auto made = desktop::wayland_clipboard::newWaylandDesktopClipboardBackend(threads_);
    if (!made) return Fail(std::string(kErrWaylandClipboardUnavailable) + made.error().message());
    return std::shared_ptr<desktopClipboardBackend>(std::move(*made));
  }
  std::call_once(x11Once_, [this] { x11_ = desktop::x11_clipboard::X11Clipboard::Open(threads_); });
  if (!*x11_) return x11_->error();
  return std::shared_ptr<desktopClipboardBackend>(
      std::make_shared<desktop::x11_clipboard::nativeDesktopClipboardBackend>(**x11_, threads_));
}

// ---- the host over a tunnel ----

namespace {

class TunnelHost final : public ClipboardHost {
 public:
  explicit TunnelHost(std::weak_ptr<tc::TunnelConnection> tunnel) : tunnel_(std::move(tunnel)) {}

  bool remoteDesktopInteractionAllowed() override {
    auto t = tunnel_.lock();
    return t && t->remoteDesktopInteractionAllowed();
  }

  Status Send(std::string_view type, const nlohmann::json& message) override {
    auto t = tunnel_.lock();
    if (!t) return Ok();
    tc::Data d;
    d.type = std::string(type);
    d.message = message;
    return t->Send(d);
  }

 private:
  std::weak_ptr<tc::TunnelConnection> tunnel_;
};

}  // namespace

std::shared_ptr<ClipboardHost> TunnelClipboardHost(tc::TunnelConnection& tunnel) {
  return std::make_shared<TunnelHost>(tunnel.weak_from_this());
}

// ---- one tunnel's clipboard ----

struct RemoteDesktopClipboard::Watch {
  // Stopped by the stop and by the tunnel's end.
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> link;

  std::mutex mu;
  std::condition_variable cv;
  bool running = true;  // guarded by mu

  void End() {
    {
      std::lock_guard lock(mu);
      running = false;
    }
    cv.notify_all();
  }
  void WaitEnded() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !running; });
  }
};

namespace {

// The watch whose watcher runs on this thread.
thread_local const RemoteDesktopClipboard::Watch* current_watch = nullptr;

// Sends each new text of the desktop to the browser while the user may
// interact, until the watch ends; then closes the back-end.
void RunWatcher(const std::shared_ptr<RemoteDesktopClipboard::Watch>& watch,
                const std::shared_ptr<desktopClipboardBackend>& backend,
                const std::shared_ptr<desktop::clipboard::ClipboardUpdates>& updates,
                const std::shared_ptr<ClipboardHost>& host) {
  current_watch = watch.get();
  const std::stop_token stop = watch->stop.get_token();
  while (std::optional<std::string> text = updates->Pop(stop)) {
    if (!host->remoteDesktopInteractionAllowed()) continue;
    if (Status sent = host->Send(kTypeClipboard, nlohmann::json(std::move(*text))); !sent)
      logger::Error(sent.error());
  }
  backend->Close();
  current_watch = nullptr;
  watch->End();
}

}  // namespace

RemoteDesktopClipboard::RemoteDesktopClipboard(std::shared_ptr<ClipboardHost> host,
                                               std::shared_ptr<DesktopClipboardBackends> backends,
                                               std::stop_token done)
    : host_(std::move(host)), backends_(std::move(backends)), done_(std::move(done)) {}

RemoteDesktopClipboard::~RemoteDesktopClipboard() { stopRemoteDesktopClipboard(); }

void RemoteDesktopClipboard::initRemoteDesktopClipboard() {
  std::shared_ptr<desktopClipboardBackend> backend;
  auto watch = std::make_shared<Watch>();
  {
    std::unique_lock lock(remoteDesktopClipboardMu);
    // One back-end and one watcher at a time.
    if (remoteDesktopClipboard) return;
    Result<std::shared_ptr<desktopClipboardBackend>> made = backends_->newDesktopClipboardBackend();
    if (!made) {
      lock.unlock();
      logger::Info(kLogClipboardNotSupported);
      logger::Error(made.error());
      return;
    }
    backend = std::move(*made);
    remoteDesktopClipboard = backend;
    watch_ = watch;
  }
  watch->link.emplace(done_, std::function<void()>([w = watch.get()] { w->stop.request_stop(); }));
  // The watch takes the text present now as the one not to send. Its
  // watcher keeps a thread for the watch's life: it waits on the back-end's
  // blocking queue of updates (the X11 and Wayland back-ends both hand one
  // out), which the io_context cannot wait on.
  std::shared_ptr<desktop::clipboard::ClipboardUpdates> updates = backend->Watch(watch->stop.get_token());
  const bool started = backends_->Threads().Start(
      [watch, backend, updates, host = host_] { RunWatcher(watch, backend, updates, host); });
  if (!started) {
    // The process is shutting down.
    backend->Close();
    watch->End();
  }
}

Status RemoteDesktopClipboard::writeRemoteDesktopClipboard(std::string_view text) {
  std::shared_ptr<desktopClipboardBackend> backend;
  {
    std::shared_lock lock(remoteDesktopClipboardMu);
    backend = remoteDesktopClipboard;
  }
  if (!backend) return Fail(std::string(kErrClipboardUnavailable));
  return backend->Write(std::string(text));
}

void RemoteDesktopClipboard::stopRemoteDesktopClipboard() {
  std::shared_ptr<desktopClipboardBackend> backend;
  std::shared_ptr<Watch> watch;
  {
    std::unique_lock lock(remoteDesktopClipboardMu);
    backend = std::move(remoteDesktopClipboard);
    watch = std::move(watch_);
  }
  if (watch) watch->stop.request_stop();
  if (backend) backend->Close();
  if (watch && current_watch != watch.get()) watch->WaitEnded();
}

// ---- hooks ----

void AddClipboardHooks(session::Hooks& hooks, std::shared_ptr<RemoteDesktopClipboard> clipboard) {
  hooks.startClipboard = [clipboard] { clipboard->initRemoteDesktopClipboard(); };
  hooks.writeClipboard = [clipboard](std::string_view text) {
    return clipboard->writeRemoteDesktopClipboard(text);
  };
  hooks.stopClipboard = [clipboard] { clipboard->stopRemoteDesktopClipboard(); };
}

void AddClipboardHooks(session::Hooks& hooks, tc::TunnelConnection& tunnel,
                       std::shared_ptr<DesktopClipboardBackends> backends) {
  AddClipboardHooks(hooks, std::make_shared<RemoteDesktopClipboard>(TunnelClipboardHost(tunnel),
                                                                    std::move(backends), tunnel.Done()));
}

}  // namespace lumora::remote_desktop::clipboard
