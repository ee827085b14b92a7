#include "testing/privileged_backends/serve.hpp"

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <utility>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "privileged/rpc/registry.hpp"
#include "privileged/rpc/server.hpp"
#include "privileged/rpc/token.hpp"

namespace lumora::testing::privileged_backends {
namespace {

sigset_t QuitSignals() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  return quit;
}

}  // namespace

void BlockQuitSignals() {
  const sigset_t quit = QuitSignals();
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
}

int ServeUntilQuit(privileged::operations::OperationsConfig config) {
  auto registry = std::make_shared<privileged::rpc::Registry>();
  if (Status st = privileged::operations::RegisterOperations(*registry, std::move(config)); !st) {
    std::cerr << "register: " << st.error().message() << "\n";
    return 1;
  }
  foundation::io_threads::BoundedBlockingPool pool(4, 64);
  foundation::io_threads::IoThreads io(2);
  auto server =
      privileged::rpc::Server::Start(io.io(), pool, "0", privileged::rpc::CurrentAuthToken(), registry);
  if (!server) {
    std::cerr << "serve: " << server.error().message() << "\n";
    return 1;
  }
  std::cout << "port " << (*server)->port() << std::endl;
  const sigset_t quit = QuitSignals();
  int signal = 0;
  sigwait(&quit, &signal);
  server->reset();
  return 0;
}

}  // namespace lumora::testing::privileged_backends
