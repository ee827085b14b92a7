#include "entry/service/program.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/entry_ports/entry_ports.hpp"
#include "entry/service/stale_helper.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/paths.hpp"
#include "platform/process_launcher/process_launcher.hpp"

namespace lumora::entry::service {
namespace {

namespace logger = foundation::logger;

// The entry "NAME=value" in place of the first entry of that name, or
// appended.
void SetEntry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  const std::string entry = fmt::format("{}={}", name, value);
  for (std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

bool IsExecutableFile(const std::string& path, Error* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = Error::FromErrno(fmt::format("stat {}", path), errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    *error = Error::FromErrno(path, EACCES);
    return false;
  }
  return true;
}

}  // namespace

bool isAddressAlreadyInUseError(const Error& error) {
  if (error.Is(std::errc::address_in_use)) return true;
  const std::string lowered = foundation::text::ToLower(error.message());
  return lowered.find("address already in use") != std::string::npos ||
         lowered.find("only one usage of each socket address") != std::string::npos;
}

std::vector<std::string> ChildEnvironment(std::vector<std::string> base, std::string_view token,
                                          std::string_view port) {
  base.push_back(fmt::format("{}={}", kEnvRPCToken, token));
  base.push_back(fmt::format("{}={}", kEnvRPCPort, port));
  SetEntry(base, kEnvRPC, "1");
  SetEntry(base, kEnvRuntimeMode, kRuntimeModeServiceUserAgent);
  return base;
}

Result<std::string> lookPath(const std::string& file) {
  Error error;
  if (file.find('/') != std::string::npos) {
    if (IsExecutableFile(file, &error)) return file;
    return Fail(std::move(error));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = foundation::utils::JoinPath({std::string(dir), file});
    if (IsExecutableFile(candidate, &error)) return candidate;
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", foundation::text::QuoteText(file)));
}

program::program(ProgramOptions options) : options_(std::move(options)) {}

program::~program() {
  if (started_) (void)Stop();
}

Status program::Start() {
  stopping_ = false;
  Result<std::string> found = lookPath(options_.config.Exec);
  if (!found) {
    logger::Error(found.error());
    return Fail(fmt::format(kErrExecutableNotFound, foundation::text::QuoteText(options_.config.Exec),
                            found.error().message()));
  }
  fullExec_ = *found;

  io_ = std::make_unique<foundation::io_threads::IoThreads>(options_.ioThreads);
  if (Status st = initPrivilegedRPCServerWithRecovery(options_.port); !st) {
    logger::Error(st.error());
    io_->Stop();
    io_.reset();
    return Fail(st.error().Wrap(kErrRPCServer));
  }

  env_ = ChildEnvironment(options_.config.Env, app::entry_ports::rpc::CurrentAuthToken(), options_.port);

  if (options_.initRebootService) {
    if (Status st = options_.initRebootService(options_.debug, options_.quiet); !st)
      logger::Error(st.error());
  }

  started_ = true;
  runThread_ = std::jthread([this](std::stop_token stop) { runLoop(std::move(stop)); });
  return Ok();
}

Status program::initPrivilegedRPCServerWithRecovery(const std::string& port) {
  const auto deadline = std::chrono::steady_clock::now() + options_.limits.bindRetryWindow;
  bool releaseTried = false;
  for (;;) {
    // Without a hook the operations run on a pool kept to the process's end,
    // like the servers the RPC instance keeps.
    static foundation::io_threads::BoundedBlockingPool operations(4, 256);
    Status st = options_.startRPCServer ? options_.startRPCServer(io_->io(), port)
                                        : app::entry_ports::rpc::InitServer(io_->io(), operations, port);
    if (st) return st;
    if (!isAddressAlreadyInUseError(st.error())) return st;
    if (!releaseTried) {
      // Only this program's own helper is ended: its token is not ours, so
      // it could not be asked to shut down.
      releaseTried = true;
      if (releaseStaleHelper(options_.procRoot, port, options_.ownExecutable,
                             options_.limits.staleHelperGrace)) {
        logger::Infof(kLogReleasedStaleHelper, port);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return st;
    std::this_thread::sleep_for(options_.limits.bindRetryInterval);
  }
}

Status program::Stop() {
  stopping_ = true;
  cv_.notify_all();
  if (!started_) return Ok();
  logger::Info(kLogStopping, options_.config.DisplayName);
  {
    std::unique_lock lock(procMu_);
    if (proc_ > 0 && !procDone_) {
      if (::kill(proc_, SIGTERM) != 0) logger::Infof(kLogTermFailed, ErrnoText(errno));
      if (!cv_.wait_for(lock, options_.limits.stopGrace, [this] { return procDone_; })) {
        logger::Info(kLogNotGraceful);
        if (::kill(proc_, SIGKILL) != 0) logger::Infof(kLogKillFailed, ErrnoText(errno));
      }
    }
  }
  runThread_.request_stop();
  cv_.notify_all();
  if (runThread_.joinable()) runThread_.join();

  stopServiceManagedEdge();
  const Status stopped = options_.stopRPCServer ? options_.stopRPCServer() : app::entry_ports::rpc::Stop();
  if (!stopped) {
    logger::Info("Unable to stop the privileged RPC server");
    logger::Error(stopped.error());
  }
  io_->Stop();
  io_.reset();
  started_ = false;
  return Ok();
}

void program::runLoop(std::stop_token stop) {
  for (;;) {
    run();
    if (!relaunch(stop)) return;
  }
}

void program::run() {
  const Config& c = options_.config;
  logger::Info(kLogStarting, c.DisplayName, kLogFromService);
  if (stopping_) return;

  Result<LaunchedChild> child =
      options_.launch ? options_.launch(fullExec_, c.Dir, c.Args, env_) : Fail(std::string(kErrNoLaunch));
  if (!child) {
    {
      std::lock_guard lock(procMu_);
      proc_ = -1;
      procDone_ = true;
    }
    logger::Error(child.error());
    return;
  }
  const int pid = child->pid;
  {
    std::lock_guard lock(procMu_);
    proc_ = pid;
    procDone_ = false;
    // Stop ran while the child was being launched and found none to end.
    if (stopping_) ::kill(pid, SIGKILL);
  }

  std::jthread watch;
  if (child->headless) {
    watch = std::jthread([this, pid](std::stop_token s) { monitorUserSessionHandover(std::move(s), pid); });
  }

  // Waited for without reaping, so that the id stays this child's until
  // procDone_ is set and nothing signals it any more.
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  const int waitErrno = rc == 0 ? 0 : errno;
  {
    std::lock_guard lock(procMu_);
    procDone_ = true;
  }
  cv_.notify_all();
  if (watch.joinable()) {
    watch.request_stop();
    watch.join();
  }

  Result<platform::process_launcher::ExitStatus> state =
      waitErrno == 0 ? platform::process_launcher::WaitForExit(pid)
                     : Result<platform::process_launcher::ExitStatus>(
                           Error::FromErrno(fmt::format("wait for process {}", pid), waitErrno));
  {
    std::lock_guard lock(procMu_);
    proc_ = -1;
  }
  if (state) {
    logger::Debugf("Runtime process {} ended: {}", pid, state->StatusText());
  } else {
    logger::Debugf("Runtime process {} ended: {}", pid, state.error().message());
  }

  if (!state) {
    stopServiceManagedEdge();
    logger::Error(state.error());
    return;
  }
  if (stopping_) return;
  const int code = state->term_signal != 0 ? -1 : state->exit_code;
  logger::Infof(kLogExited, code);
  logger::Error(state->StatusText());
  stopServiceManagedEdge();
}

bool program::relaunch(std::stop_token stop) {
  if (stopping_) return false;
  if (!Pause(stop, options_.limits.relaunchDelay)) return false;
  return !stopping_;
}

bool program::Pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(procMu_);
  const bool stopped = cv_.wait_for(lock, stop, d, [this] { return stopping_.load(); });
  return !stopped && !stop.stop_requested();
}

void program::monitorUserSessionHandover(std::stop_token stop, int pid) {
  for (;;) {
    {
      std::lock_guard lock(procMu_);
      if (stopping_ || proc_ != pid || procDone_) return;
    }
    const bool session = options_.hasInteractiveUserSession && options_.hasInteractiveUserSession();
    if (session) {
      logger::Info(kLogSessionHandover);
      std::lock_guard lock(procMu_);
      if (!stopping_ && proc_ == pid && !procDone_ && ::kill(pid, SIGKILL) != 0) {
        logger::Infof(kLogHandoverKillFailed, ErrnoText(errno));
      }
      return;
    }
    if (!Pause(stop, options_.limits.handoverInterval)) return;
  }
}

void program::stopServiceManagedEdge() {
  if (!io_) return;
  nlohmann::json reply;
  Status st = app::entry_ports::rpc::callAtPort(io_->io(), options_.port,
                                                app::entry_ports::operations::kMethodVpnStopEdge, true,
                                                &reply, std::chrono::milliseconds(0));
  if (st && !(reply.is_boolean() && reply.get<bool>())) {
    st = Fail(fmt::format(fmt::runtime(app::entry_ports::operations::kErrNotAcknowledged),
                          app::entry_ports::operations::kMethodVpnStopEdge));
  }
  if (!st) {
    logger::Debug(kLogEdgeStopFailed);
    logger::Debug(st.error().message());
  }
}

}  // namespace lumora::entry::service
