// The server side of the web server benchmark: our WebServer with TLS on,
// serving one small JSON reply at "/api/status" from a route that never
// blocks (it runs on the network threads, as a route of the runtime that
// only formats data in memory would).
//
//   bench_webserver_server --serve --port P --data DIR [--io-threads N]
//                          [--handler-threads N] [--body TEXT]
//
// The certificate files are made in DIR (the other server of the benchmark
// uses the same ones); the bound port is written to DIR/port once serving.
// Without --serve the program runs the whole benchmark (run.sh) on itself.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/logger/logger.hpp"
#include "webserver/webserver/webserver.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultBody = R"({"status":"ok","version":"2.2.174","uptime":12345})";

int RunScript(const char* self) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  if (exe.empty()) exe = self;
  ::execl("/bin/bash", "bash", LUMORA_WEBSERVER_BENCH_SCRIPT, exe.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "bench_webserver_server: cannot run %s: %s\n", LUMORA_WEBSERVER_BENCH_SCRIPT,
               std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool serve = false;
  int port = 0;
  int io_threads = 0;  // one per core
  int handler_threads = 4;
  std::string data;
  std::string body(kDefaultBody);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--serve") {
      serve = true;
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--data") {
      data = next();
    } else if (a == "--io-threads") {
      io_threads = std::atoi(next().c_str());
    } else if (a == "--handler-threads") {
      handler_threads = std::atoi(next().c_str());
    } else if (a == "--body") {
      body = next();
    }
  }
  if (!serve) return RunScript(argv[0]);
  if (data.empty() || port <= 0) {
    std::fprintf(stderr, "usage: %s --serve --port P --data DIR [--io-threads N] [--handler-threads N]\n",
                 argv[0]);
    return 2;
  }

  lumora::foundation::logger::Config log_config;
  log_config.LogsPath = (fs::path(data) / "logs").string();
  lumora::foundation::logger::Init(log_config);

  lumora::webserver::Config config;
  config.Port = port;
  config.RetryFirstAvailable = true;
  config.SslEnabled = true;
  config.CertFile = (fs::path(data) / "cert.crt").string();
  config.KeyFile = (fs::path(data) / "key.pem").string();
  config.CAFile = (fs::path(data) / "ca.crt").string();
  config.CAKeyFile = (fs::path(data) / "ca.key").string();
  // The process's executors: io threads over one io_context (0: one per
  // core) and the blocking pool.
  lumora::foundation::io_threads::IoThreads io(
      io_threads > 0 ? io_threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  lumora::foundation::io_threads::BoundedBlockingPool pool(handler_threads, 1024);
  lumora::webserver::Options options;
  options.handler_threads = handler_threads;
  options.certificate_options.clock = lumora::foundation::clock::SystemClock();
  lumora::webserver::WebServer server(config, io.io(), pool, options);
  server.AddHandlerFunc(
      "/api/status",
      [body](lumora::webserver::http::ResponseWriter& w, lumora::webserver::http::Request&) {
        w.Header().Set("Content-Type", "application/json");
        w.Write(body);
      },
      lumora::webserver::http::HandlerKind::kNonBlocking);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  server.Start();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.RealPort() == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "bench_webserver_server: the server did not start (see %s)\n",
                   log_config.LogsPath.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::ofstream out(fs::path(data) / "port.tmp");
    out << server.RealPort() << "\n";
  }
  fs::rename(fs::path(data) / "port.tmp", fs::path(data) / "port");

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
