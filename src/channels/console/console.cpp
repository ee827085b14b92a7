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
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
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

// Sends the events of one run, in the order they are made, from the thread
// that runs it, each stamped with the session clock's time as it goes.
class RunEvents {
 public:
  RunEvents(const Request& request, const EventSender& send, foundation::clock::Clock& clock)
      : request_(request), send_(send), clock_(clock) {}

  void Emit(Event e) const {
    e.Timestamp = clock_.WallNow();
    if (send_) send_(e);
  }
  // Reports `err` as the run's last event and gives it back.
  Status Failed(Error err, std::string_view type = kEventError) const {
    Emit(detail::event(request_, type, {}, {}, err.message()));
    return Fail(std::move(err));
  }

 private:
  const Request& request_;
  const EventSender& send_;
  foundation::clock::Clock& clock_;
};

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
Result<pid_t> newCommand(platform::process_launcher::ProcessLauncher& launcher, const std::string& script,
                         const std::string& cwd, int out_fd, int err_fd, int ended_fd) {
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
  Result<int> pid = launcher.Launch(options);
  if (!pid) return std::move(pid).error();
  return static_cast<pid_t>(*pid);
}

// The inode of a pipe, which both of its ends share.
ino_t PipeInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The watch of one running command, all on the thread that runs it: the
// end of the shell (the runner closes the other end of `ended` then, or when
// it ends itself; nothing is ever written into it), both output streams,
// copied to their writers as they come, and the cancellation (`cancel`
// becomes readable when it is asked for). The runner is not reaped before
// the run reaps it, so its id can never name a stranger.
class CommandWatch {
 public:
  CommandWatch(foundation::utils::UniqueFd ended, foundation::utils::UniqueFd out,
               foundation::utils::UniqueFd err, int cancel, detail::outputEventWriter& out_writer,
               detail::outputEventWriter& err_writer)
      : ended_(std::move(ended)),
        streams_{std::move(out), std::move(err)},
        cancel_(cancel),
        writers_{&out_writer, &err_writer} {}

  bool Exited() const { return !ended_.valid(); }
  bool OutputEnded() const { return !streams_[0].valid() && !streams_[1].valid(); }

  // Waits for at most one round of events (until `until`, or without a
  // limit) and handles them. With `watch_cancel`, a cancellation ends the
  // wait too.
  void Poll(std::optional<std::chrono::steady_clock::time_point> until, bool watch_cancel) {
    pollfd fds[4] = {{streams_[0].get(), POLLIN, 0},
                     {streams_[1].get(), POLLIN, 0},
                     {ended_.get(), POLLIN, 0},
                     {watch_cancel ? cancel_ : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 4, TimeoutMs(until));
    if (ready < 0) {
      // The output is given up, as after a read error; the shell's end
      // and the cancellation are still awaited.
      if (errno != EINTR) {
        streams_[0].Close();
        streams_[1].Close();
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) ReadStream(i);
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) ReadEnded();
  }

  // After the wait: only what is already waiting in the pipes is read, a
  // bounded amount (a writer that keeps writing must not hold the run).
  // The streams are closed.
  void ReadWaitingOutput() {
    int final_reads = kFinalReads;
    while (!OutputEnded() && final_reads > 0) {
      pollfd fds[2] = {{streams_[0].get(), POLLIN, 0}, {streams_[1].get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;  // nothing left waiting (or a failed poll)
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != 0 && ReadStream(i)) --final_reads;
      }
    }
    streams_[0].Close();
    streams_[1].Close();
  }

 private:
  // The deadlines of a command are on the system's steady clock: they bound
  // the kernel's poll of the child's output and of its end.
  static int TimeoutMs(std::optional<std::chrono::steady_clock::time_point> until) {
    if (!until) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
  }

  // One read of stream `i`; true when it passed output on. The end of the
  // stream (or a read error) closes it.
  bool ReadStream(int i) {
    const ssize_t n = ::read(streams_[i].get(), buf_.data(), buf_.size());
    if (n > 0) {
      writers_[i]->Write(std::string_view(buf_.data(), static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    streams_[i].Close();
    return false;
  }

  void ReadEnded() {
    char byte = 0;
    const ssize_t n = ::read(ended_.get(), &byte, 1);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) ended_.Close();
  }

  foundation::utils::UniqueFd ended_;
  foundation::utils::UniqueFd streams_[2];
  const int cancel_;
  detail::outputEventWriter* writers_[2];
  std::string buf_ = std::string(kReadChunk, '\0');
};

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

// The pipes of a run: both output streams, and one that reaches its end
// once the shell has ended.
struct CommandPipes {
  foundation::utils::UniqueFd out_read, out_write;
  foundation::utils::UniqueFd err_read, err_write;
  foundation::utils::UniqueFd ended_read, ended_write;
};

Result<CommandPipes> OpenPipes() {
  CommandPipes p;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  p.out_read.Reset(fds[0]);
  p.out_write.Reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  p.err_read.Reset(fds[0]);
  p.err_write.Reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  p.ended_read.Reset(fds[0]);
  p.ended_write.Reset(fds[1]);
  return p;
}

enum class End { kFinished, kCanceled, kTimedOut };

// Waits until the shell has ended; at the deadline or a cancellation the
// runner kills it with every process it started, with no gentler signal.
// Then a child may still hold the output open, even outside the group
// (setsid): what it writes within the grace period is still passed on.
End WaitForShell(CommandWatch& watch, pid_t pid, const std::stop_token& token,
                 std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds grace) {
  End end = End::kFinished;
  while (!watch.Exited()) {
    if (token.stop_requested()) {
      end = End::kCanceled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      end = End::kTimedOut;
      break;
    }
    watch.Poll(deadline, /*watch_cancel=*/true);
  }
  if (!watch.Exited()) {
    ::kill(pid, SIGTERM);
    while (!watch.Exited()) watch.Poll(std::nullopt, /*watch_cancel=*/false);
  }
  const auto grace_end = std::chrono::steady_clock::now() + grace;
  while (!watch.OutputEnded() && std::chrono::steady_clock::now() < grace_end) {
    watch.Poll(grace_end, /*watch_cancel=*/false);
  }
  return end;
}

ShellEnd Reap(pid_t pid) {
  ShellEnd shell_end;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &shell_end.status, 0);
  } while (reaped < 0 && errno == EINTR);
  shell_end.wait_failed = reaped < 0;
  return shell_end;
}

// The run's last event: the time limit, the cancellation, or "done" with
// the shell's exit.
Status Report(End end, const ShellEnd& shell_end, std::chrono::milliseconds limit, const std::string& end_cwd,
              const Request& request, const RunEvents& events) {
  switch (end) {
    case End::kTimedOut:
      return events.Failed(Error(fmt::format(kErrTimedOut, detail::FormatDuration(limit)),
                                 std::make_error_code(std::errc::timed_out)));
    case End::kCanceled:
      return events.Failed(CanceledError(), kEventCanceled);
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
    events.Emit(done);
    return Fail(std::move(err));
  }
  events.Emit(done);
  return Ok();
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
  const RunEvents events{request, send, clock_};
  if (Status valid = PrepareRequest(request); !valid) return events.Failed(std::move(valid).error());
  const auto limit = detail::requestTimeout(request.TimeoutSeconds, limits_);

  auto cancel = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(mu_);
    if (running_) return events.Failed(Error(std::string(kErrAlreadyRunning)));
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
  return Run(request, cancel->get_token(), limit, events);
}

Status Session::PrepareRequest(Request& request) {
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
  return detail::validateRequest(request);
}

Status Session::Run(const Request& request, const std::stop_token& token, std::chrono::milliseconds limit,
                    const RunEvents& events) {
  // On the system's steady clock, as the poll it bounds (TimeoutMs).
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto cwd_file = newCwdFile();
  if (!cwd_file) return events.Failed(std::move(cwd_file).error());
  RemoveFile remove_cwd_file{*cwd_file};

  if (token.stop_requested()) return events.Failed(CanceledError(), kEventCanceled);

  auto pipes = OpenPipes();
  if (!pipes) return events.Failed(std::move(pipes).error());
  // Readable once the command is canceled; the link is dropped before it
  // closes.
  foundation::utils::UniqueFd canceled(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!canceled.valid()) return events.Failed(Error::FromErrno("eventfd", errno));
  std::stop_callback cancel_link(token, [fd = canceled.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
  });
  const std::vector<ino_t> output_pipes = {PipeInode(pipes->out_write.get()),
                                           PipeInode(pipes->err_write.get())};

  const std::string script = detail::wrapCommand(request.Command, *cwd_file);
  auto pid = newCommand(launcher_, script, request.Cwd, pipes->out_write.get(), pipes->err_write.get(),
                        pipes->ended_write.get());
  pipes->out_write.Close();
  pipes->err_write.Close();
  pipes->ended_write.Close();
  if (!pid) return events.Failed(std::move(pid).error());

  const std::string start_cwd = effectiveCwd(request.Cwd);
  Event started = detail::event(request, kEventStarted);
  started.Cwd = start_cwd;
  events.Emit(std::move(started));

  // Output is read only from here on, so "started" precedes every output
  // event.
  std::atomic<std::int64_t> passed{0};
  std::atomic<bool> truncated{false};
  auto emit = [&events](Event e) { events.Emit(std::move(e)); };
  detail::outputEventWriter out_writer(request, kStreamStdout, emit, passed, truncated);
  detail::outputEventWriter err_writer(request, kStreamStderr, emit, passed, truncated);
  CommandWatch watch(std::move(pipes->ended_read), std::move(pipes->out_read), std::move(pipes->err_read),
                     canceled.get(), out_writer, err_writer);
  const End end = WaitForShell(watch, *pid, token, deadline, limits_.output_grace);
  // Every process left of the command ends with it: the runner kills them
  // all, then ends (it is not reaped yet, so its id is still its own); a
  // process outside the command that was handed its output is killed too.
  ::kill(*pid, SIGTERM);
  if (!watch.OutputEnded()) KillOutputHolders(output_pipes);
  watch.ReadWaitingOutput();
  const ShellEnd shell_end = Reap(*pid);

  const std::string end_cwd = detail::readCwdFile(*cwd_file, start_cwd);
  if (!end_cwd.empty()) {
    std::lock_guard lock(mu_);
    cwd_ = end_cwd;
  }
  return Report(end, shell_end, limit, end_cwd, request, events);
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
