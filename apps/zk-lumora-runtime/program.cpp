#include "zk-lumora-runtime/program.hpp"

#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop/robot_command/privileged_operations.hpp"
#include "foundation/logger/logger.hpp"
#include "privileged/rpc/rpc.hpp"

namespace lumora::program {
namespace {

constexpr int kRpcIoThreads = 2;

// The io_context of the privileged RPC server in a helper process, run by a
// few threads of its own. Made at the first start and never destroyed:
// connections accepted before a stop are served until the process ends.
class RpcIo {
 public:
  static boost::asio::io_context& Get() {
    static RpcIo* const instance = new RpcIo();
    return instance->io_;
  }

 private:
  RpcIo() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < kRpcIoThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
};

}  // namespace

dispatch::Hooks ProgramHooks(runtime_body::Components body) {
  dispatch::Hooks hooks;
  hooks.runtimeBody = [body = std::move(body)] { return runtime_body::run(dispatch::Process(), body); };
  hooks.startRPCServer = [](const std::string& port) -> Status {
    // The operations this process serves, registered once.
    static const Status registered = robot_command::RegisterRemoteDesktopOperations(rpc::Handlers());
    if (!registered) return registered;
    return rpc::InitServer(RpcIo::Get(), port);
  };
  hooks.stopRPCServer = [] {
    if (Status st = rpc::Stop(); !st) {
      logger::Info("Unable to stop the privileged RPC helper");
      logger::Error(st.error());
    }
  };
  return hooks;
}

}  // namespace lumora::program
