// The task manager's listing (List: read every process from /proc, sort)
// beside "ps -eo pid,ppid,user,stat,rss,vsz,pcpu,lstart,args" writing into
// a pipe that is drained, with the machine topped up to N processes by
// sleeping children. Alternating rounds of the same run; the median of
// each (goal: List takes at most 1x the time of ps).
//
//   bench_task_manager [--processes=N] [--rounds=R]
//     N processes on the machine (default 500), R rounds (default 30).
//
// The last line gives both medians and their ratio.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "channels/task_manager/task_manager.hpp"

namespace {

long CountProcesses() {
  long n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
  }
  ::closedir(d);
  return n;
}

pid_t SpawnSleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// One run of ps with its output read to the end; false when it failed.
bool RunPs() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/bin/ps", "ps", "-eo", "pid,ppid,user,stat,rss,vsz,pcpu,lstart,args",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[65536];
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long target = lumora::bench::Option(argc, argv, "processes", 500);
  const long rounds = lumora::bench::Option(argc, argv, "rounds", 30);
  std::vector<pid_t> children;
  while (CountProcesses() < target) {
    pid_t pid = SpawnSleeper();
    if (pid < 0) break;
    children.push_back(pid);
  }
  auto cleanup = [&] {
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  };

  std::vector<double> list_ms, ps_ms;
  std::size_t listed = 0;
  // One of each first, unmeasured, so that both find /proc warm.
  (void)lumora::channels::task_manager::List(*lumora::foundation::clock::SystemClock());
  if (!RunPs()) {
    std::fprintf(stderr, "task_manager: ps failed\n");
    cleanup();
    return 1;
  }
  for (long i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto snapshot = lumora::channels::task_manager::List(*lumora::foundation::clock::SystemClock());
    auto t1 = std::chrono::steady_clock::now();
    if (!snapshot) {
      std::fprintf(stderr, "task_manager: %s\n", snapshot.error().message().c_str());
      cleanup();
      return 1;
    }
    listed = snapshot->Processes.size();
    RunPs();
    auto t2 = std::chrono::steady_clock::now();
    list_ms.push_back(Ms(t1 - t0));
    ps_ms.push_back(Ms(t2 - t1));
  }
  cleanup();
  const double list = lumora::bench::Percentile(list_ms, 0.5);
  const double ps = lumora::bench::Percentile(ps_ms, 0.5);
  std::printf("task_manager: %zu processes, List p50 %.2f ms, ps p50 %.2f ms, ratio %.2f (goal: at most 1)\n",
              listed, list, ps, ps > 0 ? list / ps : 0);
  return 0;
}
