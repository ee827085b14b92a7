#include "channels/console/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channels/console/detail/console_internal.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/paths.hpp"
#include "platform/process_launcher/process_launcher.hpp"

namespace lumora::channels::console {
namespace {

constexpr std::string_view kShell = "/bin/sh";
constexpr std::string_view kShellFlags = "-lc";
constexpr std::string_view kDefaultTempDir = "/tmp";
constexpr std::string_view kCwdFilePattern = "zk-lumora-console-cwd-XXXXXX";
constexpr std::string_view kTrapFormat = "trap \"code=\\$?; pwd > {}; exit \\$code\" EXIT";
constexpr std::string_view kSpecialInDoubleQuotes = "'\"$`\\";
constexpr std::string_view kTrapAction = "code=$?; pwd > {}; exit $code";
constexpr std::string_view kQuotedTrapFormat = "trap {} EXIT";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr std::size_t kReadChunk = 32 * 1024;
// Reads made after the run has stopped waiting for the end of the output.
constexpr int kFinalReads = 16;

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CurrentDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The empty working-directory file, closed; the trap writes into it.
Result<std::string> newCwdFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string(kDefaultTempDir);
  std::string pattern = foundation::utils::JoinPath({dir, kCwdFilePattern});
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", pattern), errno));
  ::close(fd);
  return pattern;
}

// Removes the file at the end of a run.
struct RemoveFile {
  std::string path;
  ~RemoveFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Starts "/bin/sh -lc <script>" in a new process group, standard input from
// the null device, output and error into the two pipes, the environment
// this process's without secrets, under a runner that ends every process
// the shell leaves behind. Returns the runner's id; `ended_fd` closes when
// the shell has ended.
Result<pid_t> newCommand(const std::string& script, const std::string& cwd, int out_fd, int err_fd,
                         int ended_fd) {
  using platform::process_launcher::StdioTarget;
  platform::process_launcher::LaunchOptions options;
  options.argv = {std::string(kShell), std::string(kShellFlags), script};
  options.working_directory = cwd;
  options.stdout_target = StdioTarget::Descriptor(out_fd);
  options.stderr_target = StdioTarget::Descriptor(err_fd);
  // prepareCommand: a process group of its own, so that the whole group can
  // be killed.
  options.grouping = platform::process_launcher::Grouping::kNewProcessGroup;
  // Not even a process that leaves the group and the session, or whose
  // parent ends, outlives the run.
  options.containment = platform::process_launcher::Containment{.ended_fd = ended_fd};
  Result<int> pid = platform::process_launcher::SystemLauncher().Launch(options);
  if (!pid) return std::move(pid).error();
  return static_cast<pid_t>(*pid);
}

// The inode of a pipe, which both of its ends share.
ino_t PipeInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// What the run's threads have seen, for the waiting Execute.
struct RunState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool exited = false;        // guarded by mu; the shell has ended (it is not reaped yet)
  bool output_ended = false;  // guarded by mu; both output streams are at their end
};

// Learns the end of the shell: the runner closes the pipe's other end then
// (or when it ends itself). The runner is not reaped before Execute reaps
// it, so its id can never name a stranger.
void WatchShell(int ended, RunState& state) {
  // Nothing is ever written into it: the read returns at the end.
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(ended, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  std::lock_guard lock(state.mu);
  state.exited = true;
  state.cv.notify_all();
}

// Copies both output streams to their writers until both end or `wake`
// becomes readable; then only what is already waiting in the pipes is read
// (a bounded amount: a writer that keeps writing must not hold the run).
void ReadOutput(foundation::utils::UniqueFd out, foundation::utils::UniqueFd err, int wake,
                detail::outputEventWriter& out_writer, detail::outputEventWriter& err_writer,
                RunState& state) {
  pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {wake, POLLIN, 0}};
  detail::outputEventWriter* writers[2] = {&out_writer, &err_writer};
  std::string buf(kReadChunk, '\0');
  int open_streams = 2;
  int final_reads = -1;  // counted down once woken
  while (open_streams > 0 && final_reads != 0) {
    const int ready = ::poll(fds, 3, final_reads < 0 ? -1 : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) break;  // woken and nothing left waiting
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      fds[2].fd = -1;
      final_reads = kFinalReads;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        writers[i]->Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (final_reads > 0) --final_reads;
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      fds[i].fd = -1;  // end of the stream (or a read error)
      --open_streams;
    }
  }
  out.Close();
  err.Close();
  std::lock_guard lock(state.mu);
  state.output_ended = true;
  state.cv.notify_all();
}

// Kills every process that still writes into the run's pipes: one outside
// the command's own processes (which its runner ends) that was handed its
// output. Our own process holds the read ends of the same pipes and is
// skipped.
void KillOutputHolders(const std::vector<ino_t>& pipes) {
  std::vector<std::string> links;
  for (ino_t ino : pipes) {
    if (ino != 0) links.push_back(fmt::format("pipe:[{}]", ino));
  }
  if (links.empty()) return;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    pid_t pid = 0;
    const auto [end, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_ec != std::errc() || end != name.data() + name.size() || pid == self || pid <= 0) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && std::find(links.begin(), links.end(), target) != links.end()) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
  }
}

// The starting directory of the command for the "started" event.
std::string effectiveCwd(const std::string& cwd) { return cwd.empty() ? CurrentDirectory() : cwd; }

// The shell as it was reaped.
struct ShellEnd {
  bool wait_failed = false;
  int status = 0;  // the wait status
};

// The exit status when the shell exited normally, else -1.
int commandExitCode(const ShellEnd& state) {
  if (state.wait_failed) return -1;
  if (WIFEXITED(state.status)) return WEXITSTATUS(state.status);
  return -1;
}

std::string FailureText(const ShellEnd& state) {
  if (state.wait_failed) return "wait: no child process";
  return platform::process_launcher::ExitStatus::FromWaitStatus(state.status).StatusText();
}

Error CanceledError() {
  return Error(fmt::format(kErrCanceled, kContextCanceled),
               std::make_error_code(std::errc::operation_canceled));
}

// Reads a text member; absent and null leave the field unchanged.
Status ReadText(const nlohmann::json& object, std::string_view key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("console request: {} is not a string", key));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

// ---- JSON ----

std::string FormatTimestamp(std::optional<std::chrono::system_clock::time_point> when) {
  if (!when) return std::string(kZeroTime);
  using namespace std::chrono;
  const auto since = when->time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    const long abs_offset = offset < 0 ? -offset : offset;
    out +=
        fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs_offset / 3600, (abs_offset % 3600) / 60);
  }
  return out;
}

nlohmann::json ToJson(const Event& event) {
  nlohmann::json out = nlohmann::json::object();
  if (!event.ID.empty()) out["id"] = foundation::text::ToValidUtf8(event.ID);
  out["type"] = foundation::text::ToValidUtf8(event.Type);
  out["timestamp"] = FormatTimestamp(event.Timestamp);
  if (!event.Stream.empty()) out["stream"] = foundation::text::ToValidUtf8(event.Stream);
  if (!event.Data.empty()) out["data"] = foundation::text::ToValidUtf8(event.Data);
  if (!event.Cwd.empty()) out["cwd"] = foundation::text::ToValidUtf8(event.Cwd);
  if (event.ExitCode != 0) out["exitCode"] = event.ExitCode;
  if (!event.Error.empty()) out["error"] = foundation::text::ToValidUtf8(event.Error);
  return out;
}

Result<Request> ParseRequest(const nlohmann::json& value) {
  if (!value.is_object()) return Fail("console request: not a JSON object");
  Request request;
  LUMORA_TRY(ReadText(value, "id", request.ID));
  LUMORA_TRY(ReadText(value, "command", request.Command));
  LUMORA_TRY(ReadText(value, "cwd", request.Cwd));
  const auto it = value.find("timeoutSeconds");
  if (it != value.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("console request: timeoutSeconds is not an integer");
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Fail("console request: timeoutSeconds is out of range");
    }
    request.TimeoutSeconds = it->get<std::int64_t>();
  }
  return request;
}

// ---- Steps ----

namespace detail {

Event event(const Request& request, std::string_view type, std::string_view stream, std::string_view data,
            std::string_view error) {
  Event e;
  e.ID = request.ID;
  e.Type = std::string(type);
  e.Timestamp = std::chrono::system_clock::now();
  e.Stream = std::string(stream);
  e.Data = std::string(data);
  e.Error = std::string(error);
  return e;
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return foundation::utils::CleanPath(path);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Error(fmt::format("getwd: {}", ec.message()), ec));
  return foundation::utils::JoinPath({cwd.string(), path});
}

Status validateRequest(Request& request) {
  request.ID = std::string(foundation::text::TrimSpace(request.ID));
  request.Command = std::string(foundation::text::TrimSpace(request.Command));
  request.Cwd = std::string(foundation::text::TrimSpace(request.Cwd));
  if (request.Command.empty()) return Fail(std::string(kErrCommandEmpty));
  if (request.Command.size() > kMaxCommandBytes)
    return Fail(fmt::format(kErrCommandTooLong, kMaxCommandBytes));
  if (request.Command.find('\0') != std::string::npos) return Fail(std::string(kErrCommandInvalid));
  if (request.Cwd.size() > kMaxCwdBytes) return Fail(fmt::format(kErrCwdTooLong, kMaxCwdBytes));
  if (request.Cwd.empty()) return Ok();
  if (request.Cwd.find('\0') != std::string::npos) return Fail(std::string(kErrCwdInvalid));
  auto abs = AbsolutePath(request.Cwd);
  if (!abs) return std::move(abs).error();
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return Fail(Error::FromErrno(fmt::format("stat {}", *abs), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(std::string(kErrCwdNotDirectory));
  request.Cwd = std::move(*abs);
  return Ok();
}

std::chrono::milliseconds requestTimeout(std::int64_t timeoutSeconds, const Limits& limits) {
  if (timeoutSeconds <= 0) return limits.default_timeout;
  // Compared in seconds first: a huge value must not overflow.
  const auto max_seconds = std::chrono::ceil<std::chrono::seconds>(limits.max_timeout).count();
  if (timeoutSeconds >= max_seconds) return limits.max_timeout;
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(timeoutSeconds), limits.max_timeout);
}

std::string FormatDuration(std::chrono::milliseconds d) {
  std::int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  const std::int64_t hours = ms / 3600000;
  const std::int64_t minutes = (ms / 60000) % 60;
  const std::int64_t seconds = (ms / 1000) % 60;
  const std::int64_t fraction_ms = ms % 1000;
  std::string secs = std::to_string(seconds);
  if (fraction_ms != 0) {
    std::string fraction = fmt::format("{:03d}", fraction_ms);
    while (fraction.back() == '0') fraction.pop_back();
    secs += "." + fraction;
  }
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, secs);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, secs);
  return fmt::format("{}{}s", sign, secs);
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string wrapCommand(std::string_view command, std::string_view cwdFile) {
  if (cwdFile.find_first_of(kSpecialInDoubleQuotes) == std::string_view::npos) {
    return fmt::format(kTrapFormat, shellQuote(cwdFile)) + "\n" + std::string(command);
  }
  // Inside the double-quoted trap these characters would end the quoting or
  // be expanded when the trap is set: the whole action goes in single quotes
  // instead, so that the path reaches the trap unchanged.
  const std::string action = fmt::format(kTrapAction, shellQuote(cwdFile));
  return fmt::format(kQuotedTrapFormat, shellQuote(action)) + "\n" + std::string(command);
}

std::string readCwdFile(const std::string& path, const std::string& fallback) {
  foundation::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fallback;
  auto content = foundation::utils::ReadAll(fd.get(), path);
  if (!content) return fallback;
  std::string_view text = *content;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  text = foundation::text::TrimSpace(text);
  if (text.empty()) return fallback;
  auto abs = AbsolutePath(text);
  if (!abs || !IsDirectory(*abs)) return fallback;
  return *abs;
}

std::int64_t allowedOutputBytes(std::atomic<std::int64_t>& passed, std::size_t n, std::int64_t limit) {
  std::int64_t current = passed.load();
  for (;;) {
    if (current >= limit) return 0;
    const std::int64_t allow = std::min<std::int64_t>(static_cast<std::int64_t>(n), limit - current);
    if (passed.compare_exchange_weak(current, current + allow)) return allow;
  }
}

std::size_t outputEventWriter::Write(std::string_view chunk) {
  if (chunk.empty()) return 0;
  const std::int64_t allow = allowedOutputBytes(passed_, chunk.size(), limit_);
  if (allow > 0)
    emit_(event(request_, kEventOutput, stream_, chunk.substr(0, static_cast<std::size_t>(allow))));
  if (static_cast<std::size_t>(allow) < chunk.size()) {
    bool expected = false;
    if (truncated_.compare_exchange_strong(expected, true)) {
      emit_(event(request_, kEventError, stream_, {}, fmt::format(kErrTruncated, limit_)));
    }
  }
  return chunk.size();
}

}  // namespace detail

// ---- Session ----

Status Session::Execute(std::stop_token parent, Request request, const EventSender& send) {
  // Events go out one at a time, in the order they are made.
  std::mutex send_mu;
  auto emit = [&send, &send_mu](Event e) {
    std::lock_guard lock(send_mu);
    if (send) send(e);
  };
  auto fail = [&](Error err, std::string_view type = kEventError) -> Status {
    emit(detail::event(request, type, {}, {}, err.message()));
    return Fail(std::move(err));
  };

  // The remembered directory, unless it has gone: then the command starts in
  // the default directory and the directory is forgotten.
  if (foundation::text::TrimSpace(request.Cwd).empty()) {
    std::lock_guard lock(mu_);
    if (!cwd_.empty() && !IsDirectory(cwd_)) {
      foundation::logger::Debugf("console: remembered directory {} no longer exists", cwd_);
      cwd_.clear();
    }
    request.Cwd = cwd_;
  }
  if (Status valid = detail::validateRequest(request); !valid) return fail(std::move(valid).error());

  const auto limit = detail::requestTimeout(request.TimeoutSeconds, limits_);
  const auto deadline = std::chrono::steady_clock::now() + limit;

  auto cancel = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(mu_);
    if (running_) return fail(Error(std::string(kErrAlreadyRunning)));
    running_ = true;
    cancel_ = cancel;
  }
  struct Release {
    Session* self;
    ~Release() {
      std::lock_guard lock(self->mu_);
      self->running_ = false;
      self->cancel_.reset();
    }
  } release{this};
  std::stop_callback parent_link(parent, [cancel] { cancel->request_stop(); });
  const std::stop_token token = cancel->get_token();

  auto cwd_file = newCwdFile();
  if (!cwd_file) return fail(std::move(cwd_file).error());
  RemoveFile remove_cwd_file{*cwd_file};

  if (token.stop_requested()) return fail(CanceledError(), kEventCanceled);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(Error::FromErrno("pipe", errno));
  foundation::utils::UniqueFd out_read(out_pipe[0]);
  foundation::utils::UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(Error::FromErrno("pipe", errno));
  foundation::utils::UniqueFd err_read(err_pipe[0]);
  foundation::utils::UniqueFd err_write(err_pipe[1]);

  // At its end once the shell has ended.
  int ended_pipe[2];
  if (::pipe2(ended_pipe, O_CLOEXEC) != 0) return fail(Error::FromErrno("pipe", errno));
  foundation::utils::UniqueFd ended_read(ended_pipe[0]);
  foundation::utils::UniqueFd ended_write(ended_pipe[1]);

  // Readable once the run stops waiting for the output.
  foundation::utils::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail(Error::FromErrno("eventfd", errno));
  const std::vector<ino_t> pipes = {PipeInode(out_write.get()), PipeInode(err_write.get())};

  const std::string script = detail::wrapCommand(request.Command, *cwd_file);
  auto pid = newCommand(script, request.Cwd, out_write.get(), err_write.get(), ended_write.get());
  out_write.Close();
  err_write.Close();
  ended_write.Close();
  if (!pid) return fail(std::move(pid).error());

  const std::string start_cwd = effectiveCwd(request.Cwd);
  Event started = detail::event(request, kEventStarted);
  started.Cwd = start_cwd;
  emit(std::move(started));

  // Output is read only from here on, so "started" precedes every output
  // event.
  std::atomic<std::int64_t> passed{0};
  std::atomic<bool> truncated{false};
  detail::outputEventWriter out_writer(request, kStreamStdout, emit, passed, truncated);
  detail::outputEventWriter err_writer(request, kStreamStderr, emit, passed, truncated);
  RunState state;
  std::thread watcher;
  std::thread reader;
  try {
    watcher = std::thread(WatchShell, ended_read.get(), std::ref(state));
    reader = std::thread(ReadOutput, std::move(out_read), std::move(err_read), wake.get(),
                         std::ref(out_writer), std::ref(err_writer), std::ref(state));
  } catch (const std::system_error& e) {
    // No thread left for the run (the system's limit): the command is not
    // left running unwatched. Its output pipes went with the failed start.
    // The runner kills the shell and all it started, then ends.
    ::kill(*pid, SIGTERM);
    if (watcher.joinable()) watcher.join();  // it ends with the shell
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(Error(fmt::format("console: no thread for the command: {}", e.what()), e.code()));
  }

  enum class End { kFinished, kCanceled, kTimedOut };
  End end = End::kFinished;
  bool output_ended = false;
  {
    std::unique_lock lock(state.mu);
    state.cv.wait_until(lock, token, deadline, [&state] { return state.exited; });
    if (!state.exited) {
      end = token.stop_requested() ? End::kCanceled : End::kTimedOut;
      // The runner kills the shell and every process it started, with no
      // gentler signal.
      ::kill(*pid, SIGTERM);
      state.cv.wait(lock, [&state] { return state.exited; });
    }
    // A child may hold the output open after the shell has gone, even
    // outside the group (setsid): what it writes soon is still passed on,
    // then the run ends whatever it does.
    state.cv.wait_for(lock, limits_.output_grace, [&state] { return state.output_ended; });
    output_ended = state.output_ended;
  }
  // Every process left of the command ends with it: the runner kills them
  // all, then ends (it is not reaped yet, so its id is still its own); a
  // process outside the command that was handed its output is killed too.
  ::kill(*pid, SIGTERM);
  if (!output_ended) KillOutputHolders(pipes);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t woken = ::write(wake.get(), &one, sizeof(one));
  reader.join();
  watcher.join();

  ShellEnd shell_end;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(*pid, &shell_end.status, 0);
  } while (reaped < 0 && errno == EINTR);
  shell_end.wait_failed = reaped < 0;

  const std::string end_cwd = detail::readCwdFile(*cwd_file, start_cwd);
  if (!end_cwd.empty()) {
    std::lock_guard lock(mu_);
    cwd_ = end_cwd;
  }

  switch (end) {
    case End::kTimedOut:
      return fail(Error(fmt::format(kErrTimedOut, detail::FormatDuration(limit)),
                        std::make_error_code(std::errc::timed_out)));
    case End::kCanceled:
      return fail(CanceledError(), kEventCanceled);
    case End::kFinished:
      break;
  }
  Event done = detail::event(request, kEventDone);
  done.Cwd = end_cwd;
  const bool success =
      !shell_end.wait_failed && WIFEXITED(shell_end.status) && WEXITSTATUS(shell_end.status) == 0;
  if (!success) {
    done.ExitCode = commandExitCode(shell_end);
    done.Error = FailureText(shell_end);
    Error err(done.Error);
    emit(std::move(done));
    return Fail(std::move(err));
  }
  emit(std::move(done));
  return Ok();
}

void Session::Cancel() {
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel->request_stop();
}

}  // namespace lumora::channels::console
