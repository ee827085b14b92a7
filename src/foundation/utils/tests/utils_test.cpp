#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/utils/collections.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/paths.hpp"
#include "foundation/utils/process.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::foundation::utils {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
using testing::test_support::WriteFileWithParents;

// The named variables removed, and put back as they were at the end of the
// scope.
ScopedEnv WithoutVariables(const std::vector<std::string>& names) {
  ScopedEnv env;
  for (const auto& name : names) env.Unset(name);
  return env;
}

std::vector<std::string> AllModeVariables() {
  return {std::string(kEnvRuntimeMode),     std::string(kEnvFromService),
          std::string(kEnvHeadlessService), std::string(kEnvPrivilegedRPCHelper),
          std::string(kEnvUpdateHelper),    std::string(kEnvPrivilegedRPC),
          std::string(kEnvNoTray),          std::string(kEnvIsDevelopment),
          std::string(kEnvUpdateTargetExe), std::string(kEnvUpdateChannel),
          std::string(kEnvUpdateVersion),   std::string(kEnvUpdateConnectionID)};
}

// ---- Runtime mode ----

TEST(UtilsRuntimeModeTest, DecisionTable) {
  struct Case {
    const char* name;
    RuntimeModeOptions options;
    std::string_view want;
  };
  const Case cases[] = {
      {"explicit known wins over every switch",
       {.Explicit = "service-headless", .ServiceSupervisor = true, .UpdateHelper = true, .Elevated = true},
       kServiceHeadless},
      {"explicit unknown is ignored", {.Explicit = "bogus", .Elevated = true}, kStandaloneAdmin},
      {"explicit is case-sensitive", {.Explicit = "Service-Headless"}, kStandaloneUser},
      {"update helper before supervisor",
       {.ServiceSupervisor = true, .PrivilegedRPCServer = true, .UpdateHelper = true},
       kUpdateHelper},
      {"privileged helper before supervisor",
       {.ServiceSupervisor = true, .PrivilegedRPCServer = true},
       kPrivilegedHelper},
      {"supervisor before from-service",
       {.ServiceSupervisor = true, .FromService = true},
       kServiceSupervisor},
      {"from service headless",
       {.FromService = true, .HeadlessService = true, .Elevated = true},
       kServiceHeadless},
      {"from service with a desktop", {.FromService = true, .Elevated = true}, kServiceUserAgent},
      {"headless alone does not count", {.HeadlessService = true}, kStandaloneUser},
      {"root started by hand", {.Elevated = true}, kStandaloneAdmin},
      {"ordinary user", {}, kStandaloneUser},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectRuntimeMode(c.options).str(), c.want) << c.name;
  }
}

TEST(UtilsRuntimeModeTest, IsKnownOnlyForTheSevenModes) {
  for (std::string_view mode : {kServiceSupervisor, kServiceUserAgent, kServiceHeadless, kStandaloneAdmin,
                                kStandaloneUser, kPrivilegedHelper, kUpdateHelper}) {
    EXPECT_TRUE(RuntimeMode(std::string(mode)).IsKnown()) << mode;
  }
  for (const char* mode : {"", " service-headless", "STANDALONE-USER", "standalone", "update-helper\n"}) {
    EXPECT_FALSE(RuntimeMode(mode).IsKnown()) << mode;
  }
  EXPECT_TRUE(RuntimeMode("update-helper") == RuntimeMode::kUpdateHelper);
  EXPECT_TRUE(RuntimeMode("update-helper") == RuntimeMode(std::string(kUpdateHelper)));
}

TEST(UtilsRuntimeModeTest, CurrentRuntimeModeReadsTheEnvironment) {
  ScopedEnv guard = WithoutVariables(AllModeVariables());
  const std::string_view standalone = IsCurrentProcessElevated() ? kStandaloneAdmin : kStandaloneUser;

  guard.Set("ZK_LUMORA_RUNTIME_MODE", " service-headless ");
  EXPECT_EQ(CurrentRuntimeMode(false, false, false).str(), kServiceHeadless);

  guard.Set("ZK_LUMORA_RUNTIME_MODE", "something-else");
  EXPECT_EQ(CurrentRuntimeMode(false, false, false).str(), standalone);
  ::unsetenv("ZK_LUMORA_RUNTIME_MODE");

  guard.Set("ZK_LUMORA_UPDATE_HELPER", "1");
  EXPECT_EQ(CurrentRuntimeMode(true, false, false).str(), kUpdateHelper);
  ::unsetenv("ZK_LUMORA_UPDATE_HELPER");

  guard.Set("ZK_LUMORA_FROM_SERVICE", "true");
  EXPECT_EQ(CurrentRuntimeMode(false, false, false).str(), standalone);
  guard.Set("ZK_LUMORA_FROM_SERVICE", "1");
  EXPECT_EQ(CurrentRuntimeMode(false, false, false).str(), kServiceUserAgent);
  guard.Set("ZK_LUMORA_HEADLESS_SERVICE", "1");
  EXPECT_EQ(CurrentRuntimeMode(false, false, false).str(), kServiceHeadless);
  ::unsetenv("ZK_LUMORA_FROM_SERVICE");
  ::unsetenv("ZK_LUMORA_HEADLESS_SERVICE");

  // The command-line switches count as much as their variables.
  EXPECT_EQ(CurrentRuntimeMode(false, true, false).str(), kServiceUserAgent);
  EXPECT_EQ(CurrentRuntimeMode(false, false, true).str(), kPrivilegedHelper);
  guard.Set("ZK_LUMORA_PRIVILEGED_RPC_HELPER", "1");
  EXPECT_EQ(CurrentRuntimeMode(true, false, false).str(), kPrivilegedHelper);
}

TEST(UtilsRuntimeModeTest, SwitchesAreOnOnlyForExactlyOne) {
  ScopedEnv guard = WithoutVariables(AllModeVariables());
  struct Reader {
    std::string_view variable;
    bool (*read)();
  };
  const Reader readers[] = {
      {kEnvFromService, IsFromServiceProcess},
      {kEnvPrivilegedRPC, IsPrivilegedRPCForProcess},
      {kEnvPrivilegedRPCHelper, IsPrivilegedRPCHelperProcess},
      {kEnvUpdateHelper, IsUpdateHelperProcess},
      {kEnvNoTray, IsTrayDisabled},
  };
  for (const auto& r : readers) {
    const std::string name(r.variable);
    EXPECT_FALSE(r.read()) << name << " unset";
    for (const char* off : {"", "0", "true", "01", " 1", "1 ", "yes"}) {
      guard.Set(name, off);
      EXPECT_FALSE(r.read()) << name << "=" << off;
      EXPECT_FALSE(IsEnvEnabled(name)) << name << "=" << off;
    }
    guard.Set(name, "1");
    EXPECT_TRUE(r.read()) << name;
    SetEnvEnabled(name, false);
    EXPECT_EQ(std::getenv(name.c_str()), nullptr) << name;
  }
}

TEST(UtilsRuntimeModeTest, PrivilegedRPCAndServiceManagement) {
  ScopedEnv guard = WithoutVariables(AllModeVariables());
  EXPECT_FALSE(ShouldUsePrivilegedRPC());
  EXPECT_FALSE(IsServiceManagedProcess());

  MarkFromServiceProcess(true);
  EXPECT_STREQ(std::getenv("ZK_LUMORA_FROM_SERVICE"), "1");
  EXPECT_TRUE(ShouldUsePrivilegedRPC());
  EXPECT_TRUE(IsServiceManagedProcess());
  MarkFromServiceProcess(false);
  EXPECT_FALSE(ShouldUsePrivilegedRPC());

  MarkPrivilegedRPCForProcess(true);
  EXPECT_TRUE(IsPrivilegedRPCForProcess());
  EXPECT_TRUE(ShouldUsePrivilegedRPC());
  EXPECT_TRUE(IsServiceManagedProcess());
  MarkPrivilegedRPCForProcess(false);
  EXPECT_FALSE(IsServiceManagedProcess());

  // An explicit service-child mode makes the process service-managed without
  // turning the privileged RPC on.
  for (const char* mode : {" service-headless ", "service-user-agent"}) {
    guard.Set("ZK_LUMORA_RUNTIME_MODE", mode);
    EXPECT_TRUE(IsServiceManagedProcess()) << mode;
    EXPECT_FALSE(ShouldUsePrivilegedRPC()) << mode;
  }
  for (const char* mode : {"service-supervisor", "standalone-admin", "privileged-helper"}) {
    guard.Set("ZK_LUMORA_RUNTIME_MODE", mode);
    EXPECT_FALSE(IsServiceManagedProcess()) << mode;
  }
}

TEST(UtilsRuntimeModeTest, DevelopmentModeNeverAppliesToRoot) {
  struct Case {
    std::string_view value;
    std::uint32_t uid;
    bool want;
  };
  const Case cases[] = {
      {"true", 1000, true}, {"true", 0, false},     {"TRUE", 1000, false},
      {"1", 1000, false},   {" true", 1000, false}, {"", 1000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDevelopmentFor(c.value, c.uid), c.want) << "'" << c.value << "' uid " << c.uid;
  }

  ScopedEnv guard = WithoutVariables(AllModeVariables());
  EXPECT_FALSE(IsDevelopment());
  guard.Set("IS_DEVELOPMENT", "true");
  EXPECT_EQ(IsDevelopment(), ::geteuid() != 0);
}

TEST(UtilsRuntimeModeTest, UpdateParameters) {
  ScopedEnv guard = WithoutVariables(AllModeVariables());
  EXPECT_EQ(UpdateTargetExecutable(), "");
  EXPECT_EQ(UpdateRequestedConnectionID(), 0);
  guard.Set("ZK_LUMORA_UPDATE_TARGET_EXE", "  /opt/zk/zk-lumora-runtime\n");
  guard.Set("ZK_LUMORA_UPDATE_CHANNEL", " beta ");
  guard.Set("ZK_LUMORA_UPDATE_VERSION", "\t2.2.174 ");
  guard.Set("ZK_LUMORA_UPDATE_CONNECTION_ID", " 42 ");
  EXPECT_EQ(UpdateTargetExecutable(), "/opt/zk/zk-lumora-runtime");
  EXPECT_EQ(UpdateRequestedChannel(), "beta");
  EXPECT_EQ(UpdateRequestedVersion(), "2.2.174");
  EXPECT_EQ(UpdateRequestedConnectionID(), 42);

  const std::pair<const char*, std::int64_t> ids[] = {
      {"1", 1},
      {"9223372036854775807", 9223372036854775807},
      {"0", 0},
      {"-3", 0},
      {"x", 0},
      {"12x", 0},
      {"4 2", 0},
      {"", 0},
      {"99999999999999999999", 0},
      {"0x10", 0},
  };
  for (const auto& [text, want] : ids) EXPECT_EQ(ParseConnectionID(text), want) << text;
}

// ---- Paths ----

TEST(UtilsPathsTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/b/../..", "."},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/run/user/1000//bus", "/run/user/1000/bus"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(UtilsPathsTest, JoinDirAndBaseName) {
  EXPECT_EQ(JoinPath({"/var", "lib", "zk-lumora"}), "/var/lib/zk-lumora");
  EXPECT_EQ(JoinPath({"/home/u/", "", ".local/state/"}), "/home/u/.local/state");
  EXPECT_EQ(JoinPath({"", "logs"}), "logs");
  EXPECT_EQ(JoinPath({"a", "../b"}), "b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({}), "");

  const std::pair<const char*, std::pair<const char*, const char*>> split[] = {
      {"/a/b", {"/a", "b"}}, {"/a", {"/", "a"}}, {"a", {".", "a"}}, {"a/b/", {"a/b", ""}}, {"", {".", ""}},
  };
  for (const auto& [in, want] : split) {
    EXPECT_EQ(DirName(in), want.first) << in;
    EXPECT_EQ(BaseName(in), want.second) << in;
  }
}

// ---- File descriptors ----

TEST(UtilsFdTest, WriteAllReadAllAndOwnership) {
  TempDir dir;
  const fs::path file = dir.path() / "data";
  const std::string big(100000, 'z');
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(WriteAll(fd.get(), big, file.string()));
    EXPECT_EQ(fd.Close(), 0);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(fd.Close(), 0);  // nothing held
  }
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto read = ReadAll(in.get(), file.string());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, big);

  // A descriptor open for reading only cannot be written, nor a directory read.
  auto refused = WriteAll(in.get(), "x", "name");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write name: bad file descriptor");
  EXPECT_EQ(WriteAll(in.get(), "x", "").error().message(), "write: bad file descriptor");
  UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto not_a_file = ReadAll(directory.get(), "dir");
  ASSERT_FALSE(not_a_file);
  EXPECT_EQ(not_a_file.error().message(), "read dir: is a directory");

  // Moving hands the descriptor over; releasing gives it up unclosed.
  const int raw = in.get();
  UniqueFd moved(std::move(in));
  EXPECT_FALSE(in.valid());
  EXPECT_EQ(moved.get(), raw);
  const int released = moved.Release();
  EXPECT_EQ(released, raw);
  EXPECT_FALSE(moved.valid());
  EXPECT_EQ(::fcntl(released, F_GETFD), FD_CLOEXEC);
  moved.Reset(released);
  moved.Reset();
  EXPECT_EQ(::fcntl(released, F_GETFD), -1);
}

// ---- Collections ----

TEST(UtilsCollectionsTest, Helpers) {
  const std::vector<int> v{3, 1, 4, 1, 5};
  EXPECT_EQ(Map(v, [](int x) { return std::to_string(x); }),
            (std::vector<std::string>{"3", "1", "4", "1", "5"}));
  EXPECT_EQ(Filter(v, [](int x) { return x > 2; }), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(Reduce(
                v, [](int acc, int x) { return acc * 10 + x; }, 0),
            31415);
  EXPECT_EQ(Find(v, 1), 1);
  EXPECT_EQ(Find(v, 9), -1);
  EXPECT_EQ(FindObject(v, [](int x) { return x > 3; }), 4);
  EXPECT_EQ(FindObject(v, [](int x) { return x > 9; }), 0);
  EXPECT_TRUE(Some(v, [](int x) { return x == 5; }));
  EXPECT_FALSE(Some(std::vector<int>{}, [](int) { return true; }));
  EXPECT_EQ(Delete(v, 1), (std::vector<int>{3, 4, 1, 5}));
  EXPECT_EQ(Delete(v, 9), v);
  EXPECT_EQ(DeleteIndex(v, 0), (std::vector<int>{1, 4, 1, 5}));
  EXPECT_EQ(DeleteIndex(v, 5), v);
  EXPECT_EQ(DeleteIndex(v, -1), v);
  EXPECT_EQ(Prepend(v, 9), (std::vector<int>{9, 3, 1, 4, 1, 5}));
  EXPECT_EQ(UniqueArray(v), (std::vector<int>{3, 1, 4, 5}));
  struct Point {
    int x;
    bool operator==(const Point&) const = default;
  };
  EXPECT_EQ(UniqueArray(std::vector<Point>{{2}, {1}, {2}}), (std::vector<Point>{{2}, {1}}));
  EXPECT_EQ(v, (std::vector<int>{3, 1, 4, 1, 5}));  // never changed
}

// ---- Scripts and processes ----

class UtilsScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_dir_ = root_.path() / "tmp";
    fs::create_directories(tmp_dir_);
    env_.Set("TMPDIR", tmp_dir_.string());
    auto scripts = std::make_shared<EmbedFS>();
    scripts->Add("cmd/initRoutes", "echo routes\n");
    scripts->Add("cmd/outputs", "echo to-out\necho to-err >&2\n");
    scripts->Add("cmd/fails", "echo partial\necho '  broken: bad rule  ' >&2\nexit 3\n");
    scripts->Add("cmd/silentFail", "exit 4\n");
    scripts->Add("cmd/args", "printf '%s\\n' \"$#\" \"$@\"\n");
    scripts->Add("cmd/helper.sh", "echo sh\n");
    scripts->Add("cmd/env", "echo \"[${SECRET_KEY-unset}] [$UTILS_TEST_VISIBLE]\"\n");
    SetEmbedFS(scripts);
  }
  void TearDown() override { SetEmbedFS(nullptr); }

  ScopedEnv env_ = WithoutVariables({"TMPDIR", "IS_DEVELOPMENT", "SECRET_KEY", "UTILS_TEST_VISIBLE"});
  TempDir root_;
  fs::path tmp_dir_;
};

TEST_F(UtilsScriptTest, PrepareExecutableNameModeAndLocation) {
  auto path = PrepareExecutable("initRoutes");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->parent_path(), tmp_dir_);
  EXPECT_TRUE(std::regex_match(path->filename().string(), std::regex("^initRoutes-[0-9]+$")))
      << path->filename();
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(*path), "echo routes\n");

  auto second = PrepareExecutable("initRoutes");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *path);

  auto with_ext = PrepareExecutable("helper.sh");
  ASSERT_TRUE(with_ext);
  EXPECT_TRUE(std::regex_match(with_ext->filename().string(), std::regex("^helper-[0-9]+\\.sh$")))
      << with_ext->filename();

  auto missing = PrepareExecutable("noSuchScript");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open cmd/noSuchScript: file does not exist");
}

TEST_F(UtilsScriptTest, PrepareExecutableReportsAnUnwritableDirectory) {
  env_.Set("TMPDIR", (root_.path() / "missing").string());
  auto path = PrepareExecutable("initRoutes");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Is(std::errc::no_such_file_or_directory)) << path.error().message();
}

TEST_F(UtilsScriptTest, DevelopmentTreeIsUsedOnlyWithoutRoot) {
  // A development tree in the working directory, with a different script.
  WriteFileWithParents(root_.path() / "_cmd/linux-arm/initRoutes", "echo development\n");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root_.path());
  env_.Set("IS_DEVELOPMENT", "true");
  auto path = PrepareExecutable("initRoutes");
  auto exe = GetExecutable();
  fs::current_path(old_cwd);
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_TRUE(exe) << exe.error().message();
  if (::geteuid() == 0) {
    EXPECT_EQ(ReadFile(*path), "echo routes\n");
    EXPECT_EQ(*exe, fs::canonical("/proc/self/exe"));
  } else {
    EXPECT_EQ(ReadFile(*path), "echo development\n");
    EXPECT_EQ(*exe, root_.path() / "apps/zk-lumora-runtime/main.cpp");
  }
}

TEST(UtilsProcessTest, GetExecutableIsTheRunningBinary) {
  ScopedEnv guard = WithoutVariables({"IS_DEVELOPMENT"});
  auto exe = GetExecutable();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename().string(), "foundation_utils_test");
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

// A binary replaced under a running process (an update, a rebuild) is still
// found at its path, so that the process can start the new one.
TEST(UtilsProcessTest, AReplacedExecutableIsFoundAtItsPath) {
  auto exe = GetExecutable();
  ASSERT_TRUE(exe) << exe.error().message();
  const std::string self = exe->string();
  EXPECT_EQ(ReplacedExecutable(self + " (deleted)"), *exe);
  EXPECT_EQ(ReplacedExecutable(self), std::nullopt);  // not replaced
  EXPECT_EQ(ReplacedExecutable("/nonexistent/zk-lumora-runtime (deleted)"), std::nullopt);
  EXPECT_EQ(ReplacedExecutable("relative/path (deleted)"), std::nullopt);
  EXPECT_EQ(ReplacedExecutable(exe->parent_path().string() + " (deleted)"), std::nullopt);  // a directory
}

TEST(UtilsProcessTest, IsTransientExecutable) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"   ", true},
      {"./", true},
      {"/tmp/__debug_bin1234", true},
      {" /home/dev/proj/__debug_bin ", true},
      {"/w/build/CMakeFiles/CMakeScratch/TryCompile-x/cmTC_1", true},
      {"build/CMakeFiles/CMakeTmp/cmTC_2", true},
      {"/opt/zk/zk-lumora-runtime", false},
      {"/usr/bin/debug_bin", false},
      {"/w/build/CMakeFiles/zk-lumora-runtime", false},
      {"/w/CMakeFiles/CMakeTmpX/app", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsTransientExecutable(path), want) << "'" << path << "'";
}

// ---- Stop signal ----

TEST(UtilsStopSignalTest, ClosesOnceAndWakesWaiters) {
  StopSignal signal;
  EXPECT_FALSE(signal.Closed());
  EXPECT_FALSE(signal.WaitFor(1ms));
  const std::stop_token token = signal.Token();
  EXPECT_FALSE(token.stop_requested());

  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (signal.WaitFor(30s)) ++woken;
    });
  }
  std::thread closer([&] { CloseStopSignal(&signal); });
  closer.join();
  waiters.clear();  // joins
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(signal.Closed());
  EXPECT_TRUE(token.stop_requested());

  // A second close, and closing nothing, are absorbed.
  EXPECT_FALSE(signal.Close());
  CloseStopSignal(&signal);
  CloseStopSignal(nullptr);
  signal.Wait();
  EXPECT_TRUE(signal.WaitFor(0ms));
}

}  // namespace
}  // namespace lumora::foundation::utils
