#include "channels/task_manager/task_manager.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/clock/clock.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/throwaway_user/throwaway_user.hpp"

namespace lumora::channels::task_manager {
namespace {

// A child running "sleep 60", optionally as another user; killed and reaped
// at the end unless the test reaped it.
class Child {
 public:
  explicit Child(std::optional<std::pair<uid_t, gid_t>> as = std::nullopt) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (as) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 || ::setuid(as->first) != 0)
          ::_exit(127);
      }
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The signal that ended the child, waiting at most a few seconds.
  int WaitSignal() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      ::usleep(1000);
    }
    return 0;
  }
  // Waits until the child runs "sleep" (after exec) and has gone to sleep
  // in it: just after the exec it is still running for a moment.
  bool WaitExec() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[512] = {};
      std::string path = "/proc/" + std::to_string(pid_) + "/stat";
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        // "pid (comm) state ..."
        const std::string stat(buf, n);
        const std::size_t close = stat.rfind(')');
        if (stat.find("(sleep)") != std::string::npos && close != std::string::npos &&
            close + 2 < stat.size() && stat[close + 2] == 'S')
          return true;
      }
      ::usleep(1000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

const ProcessInfo* Find(const Snapshot& s, pid_t pid) {
  auto it = std::find_if(s.Processes.begin(), s.Processes.end(),
                         [&](const ProcessInfo& p) { return p.PID == pid; });
  return it == s.Processes.end() ? nullptr : &*it;
}

TEST(TaskManagerTest, ListReadsProcessesFromProc) {
  Child child;
  ASSERT_TRUE(child.WaitExec());
  auto snapshot = List(*foundation::clock::SystemClock());
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->Total, static_cast<std::int64_t>(snapshot->Processes.size()));
  EXPECT_GT(snapshot->Generated, std::chrono::system_clock::now() - std::chrono::minutes(1));
  // The listing is stamped by the clock it is given.
  testing::fake_clock::FakeClock clock;
  const auto date = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9);
  clock.SetWallNow(date);
  auto stamped = List(clock);
  ASSERT_TRUE(stamped) << stamped.error().message();
  EXPECT_EQ(stamped->Generated, date);

  const ProcessInfo* p = Find(*snapshot, child.pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->PPID, ::getpid());
  EXPECT_EQ(p->Name, "sleep");
  EXPECT_EQ(p->Cmdline, "sleep 60");
  EXPECT_EQ(p->Exe.substr(p->Exe.rfind('/') + 1), "sleep");
  EXPECT_EQ(p->Status, std::vector<std::string>{"sleep"});
  EXPECT_GT(p->MemoryRSS, 0u);
  EXPECT_GT(p->MemoryVMS, p->MemoryRSS);
  EXPECT_GT(p->MemoryPercent, 0);
  EXPECT_LT(p->MemoryPercent, 100);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>(p->CreateTime), static_cast<double>(now_ms), 60'000);
  EXPECT_GE(p->CPUPercent, 0);

  const ProcessInfo* self = Find(*snapshot, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->Username, "root");

  // The listing is in its order.
  auto sorted = snapshot->Processes;
  SortProcesses(sorted);
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i].PID, snapshot->Processes[i].PID);
}

TEST(TaskManagerTest, ListNamesTheRealUserOfAProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a child as another user needs root";
  testing::throwaway_user::ThrowawayUser user("lumora-tm-test");
  if (!user.error().empty()) GTEST_SKIP() << "no test user: " << user.error();
  Child child(std::make_pair(user.uid(), user.gid()));
  ASSERT_TRUE(child.WaitExec());
  auto snapshot = List(*foundation::clock::SystemClock());
  ASSERT_TRUE(snapshot);
  const ProcessInfo* p = Find(*snapshot, child.pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Username, user.name());
}

TEST(TaskManagerTest, ListStopsWhenCanceled) {
  std::stop_source source;
  source.request_stop();
  auto snapshot = List(*foundation::clock::SystemClock(), source.get_token());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message(), "context canceled");
}

TEST(TaskManagerTest, SortByCpuThenMemoryThenLowerCasedName) {
  auto p = [](std::int32_t pid, double cpu, std::uint64_t rss, std::string name) {
    ProcessInfo info;
    info.PID = pid;
    info.CPUPercent = cpu;
    info.MemoryRSS = rss;
    info.Name = std::move(name);
    return info;
  };
  std::vector<ProcessInfo> list = {p(1, 1.0, 10, "b"), p(2, 5.0, 1, "z"),     p(3, 1.0, 20, "y"),
                                   p(4, 1.0, 10, "A"), p(5, 1.0, 10, "_low"), p(6, 1.0, 10, "a"),
                                   p(7, 0, 0, "C")};
  SortProcesses(list);
  std::vector<std::int32_t> order;
  for (const auto& info : list) order.push_back(info.PID);
  // "_" (0x5f) sorts before the lower-cased letters; "A" and "a" are equal
  // and keep their order.
  EXPECT_EQ(order, (std::vector<std::int32_t>{2, 3, 5, 4, 6, 1, 7}));
}

TEST(TaskManagerTest, StatusWords) {
  const std::vector<std::pair<char, std::string_view>> cases = {
      {'R', "running"},  {'S', "sleep"},  {'D', "blocked"}, {'U', "blocked"},
      {'T', "stop"},     {'t', "stop"},   {'Z', "zombie"},  {'I', "idle"},
      {'W', "wait"},     {'L', "lock"},   {'Y', "system"},  {'A', "daemon"},
      {'E', "detached"}, {'O', "orphan"}, {'X', ""},        {'?', ""}};
  for (const auto& [letter, word] : cases) EXPECT_EQ(StatusWord(letter), word) << letter;
}

TEST(TaskManagerTest, KillRefusesProtectedAndInvalidIds) {
  const std::vector<std::pair<std::int32_t, std::string_view>> cases = {
      {0, ErrInvalidPID}, {-4, ErrInvalidPID}, {1, ErrProtectedPID}, {::getpid(), ErrCurrentProcess}};
  for (const auto& [pid, text] : cases) {
    auto st = Kill({}, pid, true);
    ASSERT_FALSE(st) << pid;
    EXPECT_EQ(st.error().message(), text);
    EXPECT_TRUE(IsKillRefusal(st.error()));
    EXPECT_EQ(ClientError(&st.error()), text);
    // A refusal wrapped by a caller keeps its client text.
    Error wrapped = st.error().Wrap("killing");
    EXPECT_EQ(ClientError(&wrapped), text);
  }
}

TEST(TaskManagerTest, KillSendsTermOrKill) {
  for (bool force : {false, true}) {
    Child child;
    ASSERT_TRUE(child.WaitExec());
    ASSERT_TRUE(Kill({}, child.pid(), force));
    EXPECT_EQ(child.WaitSignal(), force ? SIGKILL : SIGTERM);
  }
}

TEST(TaskManagerTest, KillOfAMissingProcessFailsWithTheGenericClientText) {
  pid_t gone = 0;
  {
    Child child;
    ::kill(child.pid(), SIGKILL);
    ASSERT_EQ(child.WaitSignal(), SIGKILL);
    gone = child.pid();
  }
  auto st = Kill({}, gone, false);
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsKillRefusal(st.error()));
  EXPECT_EQ(ClientError(&st.error()), kErrRequestFailed);
  EXPECT_EQ(ClientError(nullptr), kErrRequestFailed);
}

TEST(TaskManagerTest, AProcessWithInvalidUtf8InItsNameIsStillListedAsJson) {
  // The kernel takes any bytes as a process's name and arguments.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "bad\xff\xfename", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    auto snapshot = List(*foundation::clock::SystemClock());
    ASSERT_TRUE(snapshot);
    const ProcessInfo* p = Find(*snapshot, child);
    if (p != nullptr && p->Cmdline.starts_with("bad")) {
      Response r;
      r.Processes = {*p};
      text = ToJSON(r).dump();
      break;
    }
    ::usleep(1000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(text.find("\"cmdline\":\"bad\xEF\xBF\xBD\xEF\xBF\xBDname 60\""), std::string::npos) << text;
}

TEST(TaskManagerTest, ResponseJsonOmitsEmptyFields) {
  Response failed;
  failed.RequestID = "r1";
  failed.ErrorText = std::string(ErrInvalidPID);
  EXPECT_EQ(ToJSON(failed).dump(),
            R"({"requestId":"r1","success":false,"error":"invalid pid","generated":"0001-01-01T00:00:00Z"})");

  Response listed;
  listed.Success = true;
  listed.Generated = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250));
  listed.Total = 1;
  ProcessInfo p;
  p.PID = 7;
  p.Name = "x";
  listed.Processes = {p};
  EXPECT_EQ(ToJSON(listed).dump(),
            R"({"success":true,"generated":"2023-11-14T22:13:20.25Z","total":1,)"
            R"("processes":[{"pid":7,"name":"x","cpuPercent":0.0,"memoryRss":0,"memoryPercent":0.0}]})");
}

TEST(TaskManagerTest, ControlMessageFieldsThatDoNotDecodeStayEmpty) {
  struct Case {
    const char* json;
    std::string id;
    std::int32_t pid;
    bool force;
  };
  const std::vector<Case> cases = {
      {"null", "", 0, false},
      {R"({"requestId":"a","pid":42,"force":true})", "a", 42, true},
      {R"({"requestId":5,"pid":"42","force":"yes"})", "", 0, false},
      {R"({"pid":99999999999})", "", 0, false},
      {R"({"pid":-4})", "", -4, false},
      {R"([1,2])", "", 0, false},
  };
  for (const Case& c : cases) {
    ControlMessage m = ParseControlMessage(nlohmann::json::parse(c.json));
    EXPECT_EQ(m.RequestID, c.id) << c.json;
    EXPECT_EQ(m.PID, c.pid) << c.json;
    EXPECT_EQ(m.Force, c.force) << c.json;
  }
}

}  // namespace
}  // namespace lumora::channels::task_manager
