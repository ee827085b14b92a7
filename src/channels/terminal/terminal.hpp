#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/bounded_queue/bounded_queue.hpp"
#include "foundation/utils/fd.hpp"

namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher

// An interactive shell on a pseudo-terminal: the shell is chosen, given a
// terminal environment and a prompt, and started as the leader of a new
// session whose controlling terminal is the pseudo-terminal.
namespace lumora::channels::terminal {

// Window size limits and defaults.
inline constexpr std::uint16_t kMinCols = 20;
inline constexpr std::uint16_t kMaxCols = 300;
inline constexpr std::uint16_t kMinRows = 5;
inline constexpr std::uint16_t kMaxRows = 120;
inline constexpr std::uint16_t kDefaultCols = 100;
inline constexpr std::uint16_t kDefaultRows = 30;

// What to start. Zero sizes and an empty directory mean the defaults.
struct Config {
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  std::string WorkDir;
};

class Session;

// Starts the shell on a new pseudo-terminal through `launcher`. On failure
// nothing is left running and the system's error is returned.
Result<std::unique_ptr<Session>> Start(platform::process_launcher::ProcessLauncher& launcher,
                                       const Config& config);

// The name of the user the runtime runs as: the user database's name, else
// USER, else USERNAME (possibly empty).
std::string CurrentUsername();

// One shell on its pseudo-terminal. Read, Write (with Resize) and Wait may run
// in three different threads at once; Close may run at any time from any
// thread, also while the others are blocked, and more than once. The session
// starts no thread: Wait waits on the shell's process descriptor itself. The
// shell is reaped only by Close (or the destructor), so that until then its
// id cannot be taken by another process.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the session when its owner has not.
  ~Session();

  // The terminal's output: the number of bytes read into `buffer`, 0 at the
  // end (the shell and everything it started have let go of the terminal).
  // Fails once the session is closed, also for a read already waiting.
  Result<std::size_t> Read(std::span<char> buffer);

  // Types `data` into the terminal; the number of bytes written.
  Result<std::size_t> Write(std::string_view data);

  // Sets the window size, clamped to the limits (0 gives the default).
  Status Resize(std::uint16_t cols, std::uint16_t rows);

  // The shell's exit code: its status when it exited, -1 when a signal ended
  // it. When `stop` is stopped first the error carries
  // std::errc::operation_canceled and the result stays for a later call.
  // Once the result has been taken, later calls give 0 at once.
  Result<int> Wait(std::stop_token stop = {});

  // The first call closes the terminal (its error is the result) and kills
  // the shell with its process group and every other process of its session;
  // the shell is reaped before it returns. Later calls do nothing.
  Status Close();

  // The starting directory and the shell as chosen at start.
  const std::string& WorkDir() const { return work_dir_; }
  const std::string& Shell() const { return shell_; }

 private:
  friend Result<std::unique_ptr<Session>> Start(platform::process_launcher::ProcessLauncher& launcher,
                                                const Config& config);

  struct waitResult {
    int code = 0;
    Status err;
  };

  Session(int pid, foundation::utils::UniqueFd pidfd, foundation::utils::UniqueFd master,
          foundation::utils::UniqueFd wake, std::string work_dir, std::string shell);
  // Hands the shell's end to Wait once it has come (with `block`, waits for
  // it), without reaping the shell.
  void RecordEnd(bool block);
  // Counts an operation on the terminal; false once closed.
  bool Enter();
  void Leave();

  const int pid_;
  const foundation::utils::UniqueFd pidfd_;  // readable once the shell has ended
  foundation::utils::UniqueFd master_;
  foundation::utils::UniqueFd wake_;  // readable once the session is closed
  const std::string work_dir_;
  const std::string shell_;
  foundation::bounded_queue::BoundedQueue<waitResult> done_{1};

  std::mutex mu_;
  std::condition_variable cv_;
  int users_ = 0;        // guarded by mu_: operations using master_
  bool closed_ = false;  // guarded by mu_

  std::mutex end_mu_;
  bool end_recorded_ = false;  // guarded by end_mu_: the end is in done_
};

}  // namespace lumora::channels::terminal
