#include "privileged/rpc/rpc.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/text/text.hpp"
#include "privileged/rpc/detail/text.hpp"
#include "privileged/rpc/server.hpp"

namespace lumora::privileged::rpc {
namespace {

// The instance is made on first use and never destroyed, so that no call at
// process exit meets a destroyed server.
struct Instance {
  std::mutex mu;
  std::string port{kDefaultPort};  // guarded by mu
  std::unique_ptr<Server> server;  // guarded by mu
  // Stopped servers, kept so that the connections they accepted are served
  // to their end.
  std::vector<std::unique_ptr<Server>> stopped;  // guarded by mu
  std::shared_ptr<Registry> handlers = std::make_shared<Registry>();
};

Instance& TheInstance() {
  static Instance* instance = new Instance;
  return *instance;
}

}  // namespace

std::string CurrentPort() {
  Instance& instance = TheInstance();
  std::lock_guard lock(instance.mu);
  return instance.port;
}

void SetPort(std::string_view port) {
  const std::string_view trimmed = foundation::text::TrimSpace(port);
  if (trimmed.empty()) return;
  Instance& instance = TheInstance();
  std::lock_guard lock(instance.mu);
  instance.port = std::string(trimmed);
}

Registry& Handlers() { return *TheInstance().handlers; }

Status InitServer(boost::asio::io_context& io, foundation::io_threads::BlockingPool& blocking,
                  std::string_view port) {
  Instance& instance = TheInstance();
  std::lock_guard lock(instance.mu);
  if (instance.server) return Fail(std::string(kErrServerRunning));
  auto token = EnsureAuthToken();
  if (!token) return std::move(token).error();
  auto server = Server::Start(io, blocking, port, std::move(*token), instance.handlers);
  if (!server) return std::move(server).error();
  instance.server = std::move(*server);
  return Ok();
}

Status Stop() {
  Instance& instance = TheInstance();
  std::lock_guard lock(instance.mu);
  if (!instance.server) return Ok();
  if (Status stopped = instance.server->Stop(); !stopped) return stopped;
  instance.stopped.push_back(std::move(instance.server));
  return Ok();
}

Status Call(boost::asio::io_context& io, std::string_view method, const nlohmann::json& params,
            nlohmann::json* reply) {
  return callAtPort(io, CurrentPort(), method, params, reply, std::chrono::milliseconds(0));
}

}  // namespace lumora::privileged::rpc
