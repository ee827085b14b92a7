#include "tunnel/terminal_control/terminal_control.hpp"

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "channels/terminal/terminal.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/logger/logger.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"

namespace lumora::tunnel::terminal_control {
namespace {

namespace tc = tunnel_connection;
using channels::terminal::Session;

// The running tasks of one tunnel's terminal.
struct TaskGroup {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // guarded by mu
};

// The group of the task running on this thread, if any.
thread_local const TaskGroup* current_group = nullptr;

class TerminalControl final : public tc::TerminalHandler {
 public:
  TerminalControl(tc::TunnelConnection& tunnel, foundation::io_threads::ThreadJoiner& threads,
                  platform::process_launcher::ProcessLauncher& launcher)
      : tunnel_(tunnel.weak_from_this()), threads_(threads), launcher_(launcher) {}

  void Stop() override {
    std::unique_lock lock(tasks_->mu);
    const int self = current_group == tasks_.get() ? 1 : 0;
    tasks_->cv.wait(lock, [&] { return tasks_->running <= self; });
  }

  void RegisterControlTypes(tc::ControlRoutes& routes) override { routes.Add(kTypeTerminal, *this); }

  void HandleControl(const tc::Data& envelope, std::string_view /*raw*/) override {
    if (envelope.type != kTypeTerminal) return;
    std::shared_ptr<tc::TunnelConnection> t = tunnel_.lock();
    if (!t) return;
    std::optional<terminalControlMessage> request = parseTerminalControlMessage(envelope.message);
    if (!request) {
      SendError(*t, kErrInvalidMessage);
      return;
    }
    if (request->Type == "start") {
      startTerminalSession(t, *request);
    } else if (request->Type == "input") {
      writeTerminalInput(*t, *request);
    } else if (request->Type == "resize") {
      resizeTerminal(*t, *request);
    } else if (request->Type == "close") {
      t->closeTerminalSession();
    } else {
      SendError(*t, kErrUnsupported);
    }
  }

 private:
  static void Send(tc::TunnelConnection& t, const terminalEventMessage& event) {
    tc::Data d;
    d.type = std::string(kTypeTerminal);
    d.message = ToJson(event);
    (void)t.Send(d);
  }
  static void SendError(tc::TunnelConnection& t, std::string_view text) {
    Send(t, terminalEventMessage{.Type = "error", .Error = std::string(text)});
  }

  void startTerminalSession(const std::shared_ptr<tc::TunnelConnection>& t, const terminalControlMessage& r) {
    if (!t->remoteConsoleAllowed()) {
      SendError(*t, kErrDisabled);
      return;
    }
    // A held terminal refuses the start before a shell runs (its rc files
    // included); the slot is tested again when the new shell is stored.
    if (t->currentTerminalSession()) {
      SendError(*t, kErrAlreadyActive);
      return;
    }
    Result<std::unique_ptr<Session>> started = channels::terminal::Start(
        launcher_, channels::terminal::Config{.Cols = r.Cols, .Rows = r.Rows, .WorkDir = r.Cwd});
    if (!started) {
      foundation::logger::Info(kLogStartFailed);
      foundation::logger::Error(started.error());
      SendError(*t, kErrFailed);
      return;
    }
    std::shared_ptr<Session> session = std::move(*started);
    // The terminal's context ends with the tunnel's.
    auto cancel = std::make_shared<std::stop_source>();
    auto link = std::make_shared<std::stop_callback<std::function<void()>>>(
        t->Done(), std::function<void()>([cancel] { cancel->request_stop(); }));
    if (!t->SetTerminalSession(session, cancel)) {
      cancel->request_stop();
      (void)session->Close();
      SendError(*t, kErrAlreadyActive);
      return;
    }
    Send(*t, terminalEventMessage{.Type = "ready",
                                  .Cwd = session->WorkDir(),
                                  .Shell = session->Shell(),
                                  .User = channels::terminal::CurrentUsername()});
    const bool forwarding =
        StartTask([weak = tunnel_, session, token = cancel->get_token()] {
          forwardTerminalOutput(weak, session, token);
        }) &&
        StartTask([weak = tunnel_, session, cancel, link] { forwardTerminalExit(weak, session, cancel); });
    if (!forwarding) {
      // The process is shutting down: the terminal ends at once.
      foundation::logger::Info(kLogStartFailed);
      foundation::logger::Error("the terminal's tasks could not be started");
      t->clearTerminalSession(session);
      SendError(*t, kErrFailed);
    }
  }

  // Runs `task` on the joiner, counted in the group until all it holds is
  // gone. False, with `task` not run, when no thread takes it.
  bool StartTask(std::function<void()> task) {
    const std::shared_ptr<TaskGroup> group = tasks_;
    {
      std::lock_guard lock(group->mu);
      ++group->running;
    }
    const bool started = threads_.Start([group, task = std::move(task)]() mutable {
      struct Leave {
        TaskGroup& g;
        ~Leave() {
          current_group = nullptr;
          std::lock_guard lock(g.mu);
          --g.running;
          g.cv.notify_all();
        }
      } leave{*group};
      current_group = group.get();
      // Declared after `leave`: what the task holds goes before the count
      // drops.
      const std::function<void()> run = std::move(task);
      run();
    });
    if (!started) {
      std::lock_guard lock(group->mu);
      --group->running;
      group->cv.notify_all();
    }
    return started;
  }

  static void writeTerminalInput(tc::TunnelConnection& t, const terminalControlMessage& r) {
    if (r.Data.size() > kMaxInputBytes) {
      SendError(t, kErrInputTooLarge);
      return;
    }
    std::shared_ptr<Session> session = t.currentTerminalSession();
    if (!session) {
      SendError(t, kErrNotActive);
      return;
    }
    if (Result<std::size_t> wrote = session->Write(r.Data); !wrote) {
      foundation::logger::Error(wrote.error());
      SendError(t, kErrFailed);
    }
  }

  static void resizeTerminal(tc::TunnelConnection& t, const terminalControlMessage& r) {
    std::shared_ptr<Session> session = t.currentTerminalSession();
    if (!session) return;
    if (Status resized = session->Resize(r.Cols, r.Rows); !resized) {
      foundation::logger::Error(resized.error());
      SendError(t, kErrFailed);
    }
  }

  static void forwardTerminalOutput(const std::weak_ptr<tc::TunnelConnection>& weak,
                                    const std::shared_ptr<Session>& session, std::stop_token ended) {
    std::array<char, kOutputChunkBytes> buffer{};
    for (;;) {
      Result<std::size_t> n = session->Read(buffer);
      if (n && *n > 0) {
        if (std::shared_ptr<tc::TunnelConnection> t = weak.lock())
          Send(*t, terminalEventMessage{.Type = "output", .Data = std::string(buffer.data(), *n)});
        continue;
      }
      // The end of the terminal, or a close that ended its context first.
      if (n || ended.stop_requested()) return;
      foundation::logger::Error(n.error());
      if (std::shared_ptr<tc::TunnelConnection> t = weak.lock()) SendError(*t, kErrFailed);
      return;
    }
  }

  static void forwardTerminalExit(const std::weak_ptr<tc::TunnelConnection>& weak,
                                  const std::shared_ptr<Session>& session,
                                  const std::shared_ptr<std::stop_source>& cancel) {
    Result<int> code = session->Wait(cancel->get_token());
    if (!cancel->stop_requested()) {
      terminalEventMessage event{.Type = "exit"};
      if (code) {
        event.Code = *code;
      } else {
        foundation::logger::Error(code.error());
        event.Code = -1;
        event.Error = std::string(kErrFailed);
      }
      if (std::shared_ptr<tc::TunnelConnection> t = weak.lock()) Send(*t, event);
    }
    if (std::shared_ptr<tc::TunnelConnection> t = weak.lock()) {
      t->clearTerminalSession(session);
    } else {
      // The tunnel is gone and closed its slot; the shell ends here too.
      (void)session->Close();
    }
  }

  std::weak_ptr<tc::TunnelConnection> tunnel_;
  foundation::io_threads::ThreadJoiner& threads_;
  platform::process_launcher::ProcessLauncher& launcher_;
  const std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
};

}  // namespace

std::shared_ptr<tc::TerminalHandler> New(tc::TunnelConnection& tunnel,
                                         foundation::io_threads::ThreadJoiner& threads,
                                         platform::process_launcher::ProcessLauncher& launcher) {
  return std::make_shared<TerminalControl>(tunnel, threads, launcher);
}

void InstallTerminal(tc::Features& features, foundation::io_threads::ThreadJoiner& threads,
                     platform::process_launcher::ProcessLauncher& launcher) {
  features.Terminal = [&threads, &launcher](tc::TunnelConnection& t) { return New(t, threads, launcher); };
}

}  // namespace lumora::tunnel::terminal_control
