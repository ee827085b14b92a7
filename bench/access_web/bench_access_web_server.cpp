// The server side of the access-control web benchmark: a real WebServer
// with TLS and a real WebAccessControl over its own data directory, serving
//   /api/status       a small JSON reply behind authorize("runtime.status.view")
//   /api/status-open  the same handler without a wrapper
//   /api/status-inline the same handler without a wrapper, on the network
//                     threads (a route that never blocks)
//   /auth/login       the runtime's login handler
// Every other route runs on the blocking pool, as store work must.
//
//   bench_access_web_server --serve --port P --data DIR [--io-threads N] [--handler-threads N]
//   bench_access_web_server --argon2 SECONDS THREADS
//
// --serve writes, once serving, DIR/cookie (the Cookie header of a session
// of the built-in administrator), DIR/login.json (a login body with the
// administrator's first password; the directory is the benchmark's own
// throw-away one) and DIR/port. --argon2 measures the reference: bare
// argon2id verifications of a stored hash per second on THREADS threads,
// printed as "argon2id verifications/s: X". Without either option the
// program runs the whole benchmark (run.sh) on itself.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_control/password/password.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "webserver/webserver/webserver.hpp"

namespace {

namespace fs = std::filesystem;
namespace web = lumora::access_control::web;
namespace http = lumora::webserver::http;

constexpr std::string_view kBody = R"({"status":"ok","version":"2.2.174","uptime":12345})";

int RunScript(const char* self) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  if (exe.empty()) exe = self;
  ::execl("/bin/bash", "bash", LUMORA_ACCESS_WEB_BENCH_SCRIPT, exe.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "bench_access_web_server: cannot run %s: %s\n", LUMORA_ACCESS_WEB_BENCH_SCRIPT,
               std::strerror(errno));
  return 1;
}

// Writes a file readable by its owner only, whole or not at all.
bool WritePrivate(const fs::path& path, std::string_view content) {
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (::close(fd) != 0 || !ok) return false;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

int Argon2Reference(int seconds, int threads) {
  constexpr std::string_view kPassword = "Bench-Passw0rd!1";
  auto hash = lumora::access_control::password::HashPassword(kPassword);
  if (!hash) {
    std::fprintf(stderr, "bench_access_web_server: %s\n", hash.error().message().c_str());
    return 1;
  }
  std::atomic<long> verified{0};
  std::atomic<bool> wrong{false};
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::jthread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        if (!lumora::access_control::password::VerifyPassword(*hash, kPassword).valid) wrong = true;
        verified.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  workers.clear();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (wrong) {
    std::fprintf(stderr, "bench_access_web_server: a verification failed\n");
    return 1;
  }
  std::printf("argon2id verifications/s: %.1f\n", static_cast<double>(verified.load()) / elapsed);
  return 0;
}

int Serve(const fs::path& data, int port, int io_threads, int handler_threads) {
  lumora::foundation::logger::Config log_config;
  log_config.LogsPath = (data / "logs").string();
  log_config.Silent = true;
  lumora::foundation::logger::Init(log_config);

  fs::create_directories(data / "access");
  web::WebAccessControlConfig config;
  config.DataPath = (data / "access").string();
  config.Clock = lumora::foundation::clock::SystemClock();
  config.Preferences = std::make_shared<lumora::foundation::preferences::Preferences>(
      lumora::foundation::preferences::Preferences::New((data / ".preferences.env").string()));
  const std::shared_ptr<web::WebAccessControl> access = web::WebAccessControl::Initialize(std::move(config));
  if (access->mode() != web::WebAccessControl::Mode::kActive) {
    std::fprintf(stderr, "bench_access_web_server: the access control did not open its store\n");
    return 1;
  }
  const auto& store = access->store();
  auto password = store->InitialAdminPassword();
  auto admin = store->UserByUsername("admin");
  if (!password || !admin) {
    std::fprintf(stderr, "bench_access_web_server: no first administrator password\n");
    return 1;
  }
  auto tokens = store->CreateSession(admin->ID, false, access->clock().WallNow());
  if (!tokens) {
    std::fprintf(stderr, "bench_access_web_server: %s\n", tokens.error().message().c_str());
    return 1;
  }

  lumora::webserver::Config server_config;
  server_config.Port = port;
  server_config.RetryFirstAvailable = true;
  server_config.SslEnabled = true;
  server_config.CertFile = (data / "cert.crt").string();
  server_config.KeyFile = (data / "key.pem").string();
  server_config.CAFile = (data / "ca.crt").string();
  server_config.CAKeyFile = (data / "ca.key").string();
  // The process's executors: io threads over one io_context (0: one per
  // core) and the blocking pool.
  lumora::foundation::io_threads::IoThreads io(
      io_threads > 0 ? io_threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  lumora::foundation::io_threads::BoundedBlockingPool pool(handler_threads, 1024);
  lumora::webserver::Options options;
  options.handler_threads = handler_threads;
  options.certificate_options.clock = lumora::foundation::clock::SystemClock();
  lumora::webserver::WebServer server(server_config, io.io(), pool, options);
  const http::Handler status = [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(kBody);
  };
  server.AddHandler("/api/status", access->authorize("runtime.status.view", status));
  server.AddHandler("/api/status-open", status);
  server.AddHandler("/api/status-inline", status, lumora::webserver::http::HandlerKind::kNonBlocking);
  server.AddHandlerFunc("/auth/login",
                        [access](http::ResponseWriter& w, http::Request& r) { access->LoginHandler(w, r); });

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  server.Start();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.RealPort() == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "bench_access_web_server: the server did not start (see %s)\n",
                   log_config.LogsPath.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string login = nlohmann::json{{"username", "admin"}, {"password", *password}}.dump();
  if (!WritePrivate(data / "cookie", "x-access-token=" + tokens->AccessToken) ||
      !WritePrivate(data / "login.json", login) ||
      !WritePrivate(data / "port", std::to_string(server.RealPort()) + "\n")) {
    std::fprintf(stderr, "bench_access_web_server: cannot write into %s\n", data.c_str());
    return 1;
  }

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  (void)access->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool serve = false;
  int port = 0;
  int io_threads = 0;
  int handler_threads = 4;
  int argon2_seconds = 0;
  int argon2_threads = 0;
  std::string data;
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
    } else if (a == "--argon2") {
      argon2_seconds = std::atoi(next().c_str());
      argon2_threads = std::atoi(next().c_str());
    }
  }
  if (argon2_seconds > 0) return Argon2Reference(argon2_seconds, argon2_threads > 0 ? argon2_threads : 1);
  if (!serve) return RunScript(argv[0]);
  if (data.empty() || port <= 0) {
    std::fprintf(stderr, "usage: %s --serve --port P --data DIR [--io-threads N] [--handler-threads N]\n",
                 argv[0]);
    return 2;
  }
  return Serve(data, port, io_threads, handler_threads);
}
