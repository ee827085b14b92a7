#include "tunnel/console_channel/console_channel.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "channels/console/console.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/logger/logger.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"

namespace lumora::tunnel::console_channel {
namespace console = channels::console;

namespace {

// A refusal of this handler: an "error" event without a time of its own.
console::Event Refusal(std::string id, std::string_view error) {
  console::Event e;
  e.ID = std::move(id);
  e.Type = std::string(console::kEventError);
  e.Error = std::string(error);
  return e;
}

}  // namespace

ConsoleChannel::ConsoleChannel(TunnelSource tunnel, foundation::io_threads::BlockingPool& pool)
    : tunnel_(std::move(tunnel)), pool_(pool) {}

void ConsoleChannel::RegisterControlTypes(tunnel_connection::ControlRoutes& routes) {
  routes.Add(kTypeConsole, *this);
}

void ConsoleChannel::HandleControl(const tunnel_connection::Data& envelope, std::string_view) {
  // The dispatcher has decoded the envelope and logged a failure; a caller
  // other than the tunnel may still hand over any type.
  if (envelope.type != kTypeConsole) return;
  std::optional<Tunnel> tunnel = tunnel_ ? tunnel_() : std::nullopt;
  if (!tunnel || tunnel->session == nullptr) return;
  // A message that is not a console request is refused without an id.
  std::optional<consoleControlMessage> request = parseConsoleControlMessage(envelope.message);
  if (!request) {
    if (tunnel->send) tunnel->send(ConsoleEnvelope(Refusal({}, kErrInvalidMessage)));
    return;
  }
  // "exec" (or no operation) runs the command, "cancel" ends the running
  // one, any other operation is refused; the operation is compared exactly.
  if (request->Op.empty() || request->Op == kOpExec) {
    executeConsoleCommand(*tunnel, *request);
  } else if (request->Op == kOpCancel) {
    // The running command reports its own "canceled" event.
    tunnel->session->Cancel();
  } else if (tunnel->send) {
    tunnel->send(ConsoleEnvelope(Refusal(request->ID, kErrUnsupportedOp)));
  }
}

void ConsoleChannel::executeConsoleCommand(const Tunnel& tunnel, const consoleControlMessage& message) {
  // The console session's request, from the browser's fields.
  console::Request request;
  request.ID = message.ID;
  request.Command = message.Command;
  request.Cwd = message.Cwd;
  request.TimeoutSeconds = message.TimeoutSeconds;
  // Refused while the device's console switch is off or the user lacks
  // the right.
  if (!tunnel.allowed) {
    if (tunnel.send) tunnel.send(ConsoleEnvelope(Refusal(request.ID, kErrDisabled)));
    return;
  }
  // The command runs as a job of its own; its events go out as they come.
  auto job = [tunnel, request = std::move(request)]() mutable {
    const auto send = [&tunnel](const console::Event& event) {
      if (tunnel.send) tunnel.send(ConsoleEnvelope(event));
    };
    Status st = tunnel.session->Execute(tunnel.done, std::move(request), send);
    // A failure other than a cancellation is also logged; the browser has
    // had it as the command's last event.
    if (!st && !st.error().Is(std::errc::operation_canceled)) {
      foundation::logger::Info(kLogExecuteFailed);
      foundation::logger::Error(st.error());
    }
  };
  if (!pool_.Post(std::move(job))) {
    foundation::logger::Info(kLogExecuteFailed);
    foundation::logger::Error("the console command could not be scheduled");
  }
}

std::function<std::shared_ptr<tunnel_connection::ControlHandler>(tunnel_connection::TunnelConnection&)>
Factory(foundation::io_threads::BlockingPool& pool) {
  return
      [&pool](tunnel_connection::TunnelConnection& t) -> std::shared_ptr<tunnel_connection::ControlHandler> {
        std::weak_ptr<tunnel_connection::TunnelConnection> weak = t.weak_from_this();
        TunnelSource source = [weak]() -> std::optional<Tunnel> {
          std::shared_ptr<tunnel_connection::TunnelConnection> strong = weak.lock();
          if (!strong) return std::nullopt;
          Tunnel tunnel;
          tunnel.session = &strong->runtimeConsoleSession();
          tunnel.done = strong->Done();
          tunnel.allowed = strong->remoteConsoleAllowed();
          tunnel.send = [weak](const nlohmann::json& envelope) {
            if (std::shared_ptr<tunnel_connection::TunnelConnection> s = weak.lock()) (void)s->Send(envelope);
          };
          tunnel.keepAlive = std::move(strong);
          return tunnel;
        };
        return std::make_shared<ConsoleChannel>(std::move(source), pool);
      };
}

}  // namespace lumora::tunnel::console_channel
