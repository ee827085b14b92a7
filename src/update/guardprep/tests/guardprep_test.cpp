#include "update/guardprep/guardprep.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process_launcher/process_launcher.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"
#include "update/selfupdate/selfupdate.hpp"
#include "update/updateguard/updateguard.hpp"

namespace lumora::update::guardprep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_clock::FakeClock;
using testing::test_support::Eventually;
using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::SplitLines;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

mode_t Bits(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An installed runtime with the daily reboot program beside it, its data
// directory, and a systemd-run on the search path that records its
// arguments (and refuses the system manager when told to).
class GuardPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    install_ = dir_.path() / "opt";
    WriteFileWithParents(install_ / "runtime", "runtime program");
    WriteFile(install_ / "nightwarden", "guard program");
    WriteFileWithParents(install_ / ".old/stale", "from an earlier update");
    const fs::path bin = dir_.path() / "bin";
    WriteFileWithParents(bin / "systemd-run", "#!/bin/sh\necho \"$*\" >> '" + calls_.string() +
                                                  "'\n"
                                                  "[ \"$1\" = --user ] && [ -f '" +
                                                  refuseUser_.string() +
                                                  "' ] && exit 1\n"
                                                  "[ \"$1\" != --user ] && [ -f '" +
                                                  refuseSystem_.string() +
                                                  "' ] && exit 1\n"
                                                  "exit 0\n");
    fs::permissions(bin / "systemd-run", fs::perms(0755));
    path_.Set("PATH", bin.string() + ":/usr/bin:/bin");
    config_.Logger = downloader::LineLogger{};
  }

  selfupdate::SelfUpdate Updater() {
    return selfupdate::SelfUpdate::NewForExecutable(config_, install_ / "runtime");
  }
  Environment Env(bool appImage = false) {
    return {.clock = clock_,
            .launcher = platform::process_launcher::SystemLauncher(),
            .random = [](std::size_t n) -> Result<std::string> { return std::string(n, '\xab'); },
            .isAppImageTarget = [appImage](const selfupdate::SelfUpdate&) { return appImage; }};
  }
  std::vector<std::string> Calls() const {
    return fs::exists(calls_) ? SplitLines(ReadFile(calls_)) : std::vector<std::string>{};
  }
  fs::path State() const { return data_ / "update-guard"; }

  TempDir dir_{"lumora-guardprep-"};
  fs::path data_, install_;
  fs::path calls_ = dir_.path() / "systemd-run.calls";
  fs::path refuseSystem_ = dir_.path() / "refuse-system";
  fs::path refuseUser_ = dir_.path() / "refuse-user";
  ScopedEnv path_;
  FakeClock clock_{FakeClock::Mode::kAutoAdvance};
  selfupdate::Config config_;
};

const std::string kToken(32, 'a');

TEST_F(GuardPreparationTest, ADirectoryUpdateStartsTheDailyRebootProgramAsItsGuard) {
  WriteFileWithParents(State() / "update-guard-0123", "an old copy");
  selfupdate::SelfUpdate up = Updater();
  auto guard = preparePostRestartUpdateGuard(Env(), true, &up, data_.string(), "1.0.0", "2.0.0");
  ASSERT_TRUE(guard) << guard.error().message();
  ASSERT_TRUE(*guard);
  const std::string token = "abababababababababababababababab";
  EXPECT_EQ((*guard)->token, token);
  const fs::path copy = State() / ("update-guard-" + token);
  EXPECT_EQ((*guard)->guardPath, copy.string());
  EXPECT_EQ(ReadFile(copy), "guard program");
  EXPECT_EQ(Bits(copy), 0700u);
  EXPECT_FALSE(fs::exists(State() / "update-guard-0123"));
  EXPECT_FALSE(fs::exists(install_ / ".old")) << "the stale backup is cleared";

  auto t = updateguard::readTransaction((*guard)->transactionPath);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->mode, "directory");
  EXPECT_EQ(t->backupPath, (install_ / ".old").string());
  EXPECT_EQ(t->stagingPath, (install_ / ".new").string());
  EXPECT_EQ(t->resultPath, (data_ / ".last-update-result.json").string());
  EXPECT_EQ(t->timeoutSeconds, 120);
  EXPECT_FALSE(t->bootId.empty());
  EXPECT_EQ(Calls(), std::vector<std::string>{"--quiet --unit zk-lumora-update-guard-abababababababab " +
                                              copy.string() + " update-guard " + (*guard)->transactionPath});
}

TEST_F(GuardPreparationTest, AnAppImageUpdateStartsACopyOfTheImage) {
  WriteFile(install_ / ".runtime.old", "an old backup");
  selfupdate::SelfUpdate up = Updater();
  auto guard = preparePostRestartUpdateGuard(Env(true), true, &up, data_.string(), "1.0.0", "2.0.0");
  ASSERT_TRUE(guard) << guard.error().message();
  const fs::path copy = State() / "update-guard-abababababababababababababababab.AppImage";
  EXPECT_EQ(ReadFile(copy), "runtime program");
  EXPECT_FALSE(fs::exists(install_ / ".runtime.old"));
  EXPECT_TRUE(fs::exists(install_ / ".old")) << "a directory backup is not the AppImage's";
  auto t = updateguard::readTransaction((*guard)->transactionPath);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mode, "appimage");
  EXPECT_TRUE(t->stagingPath.empty());
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_TRUE(Calls()[0].ends_with(copy.string() + " -update-guard " + (*guard)->transactionPath));
}

TEST_F(GuardPreparationTest, TheUserManagerIsTriedWhenTheSystemsRefusesAndAFailureLeavesNoGuard) {
  WriteFile(refuseSystem_, "");
  selfupdate::SelfUpdate up = Updater();
  auto guard = preparePostRestartUpdateGuard(Env(), true, &up, data_.string(), "1.0.0", "2.0.0");
  ASSERT_TRUE(guard) << guard.error().message();
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_TRUE(Calls()[1].starts_with("--user --quiet --unit zk-lumora-update-guard-"));

  // That guard has ended; the next update's guard cannot be started at all.
  fs::remove((*guard)->transactionPath);
  fs::remove(calls_);
  WriteFile(refuseUser_, "");
  auto failed = preparePostRestartUpdateGuard(Env(), true, &up, data_.string(), "1.0.0", "2.0.0");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("unable to start system or user update guard unit: "))
      << failed.error().message();
  EXPECT_FALSE(fs::exists(State() / ".update-guard.json"));
  for (const auto& e : fs::directory_iterator(State()))
    EXPECT_FALSE(e.path().filename().string().starts_with("update-guard-")) << e.path();
}

TEST_F(GuardPreparationTest, NoGuardWithoutTheServiceAndNoneForARelativeDataPath) {
  selfupdate::SelfUpdate up = Updater();
  auto none = preparePostRestartUpdateGuard(Env(), false, &up, data_.string(), "1.0.0", "2.0.0");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*preparePostRestartUpdateGuard(Env(), true, nullptr, data_.string(), "1.0.0", "2.0.0"));
  auto relative = preparePostRestartUpdateGuard(Env(), true, &up, "data", "1.0.0", "2.0.0");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "update guard requires an absolute runtime data path");
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_FALSE(fs::exists("data"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(GuardPreparationTest, OnePreparationAtATime) {
  fs::create_directories(data_);
  auto held = lockUpdateGuardPreparation(data_.string());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(Bits(data_ / ".update-guard.lock"), 0600u);
  selfupdate::SelfUpdate up = Updater();
  auto second = preparePostRestartUpdateGuard(Env(), true, &up, data_.string(), "1.0.0", "2.0.0");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("another runtime update is being prepared: "))
      << second.error().message();
  EXPECT_TRUE(Calls().empty());
}

TEST_F(GuardPreparationTest, AnOlderGuardIsMarkedHealthyAndWaitedFor) {
  selfupdate::SelfUpdate up = Updater();
  // The guard of the update that brought 1.0.0, its backup still there.
  auto older =
      preparePostRestartUpdateGuard(Env(), true, &up, "  " + data_.string() + "/ ", "0.9.0", "1.0.0");
  ASSERT_TRUE(older) << older.error().message();
  WriteFileWithParents(install_ / ".old/runtime", "0.9.0");

  // It never ends: the new update is refused after about 3 s of looking.
  auto blocked = preparePostRestartUpdateGuard(Env(), true, &up, data_.string(), "1.0.0", "2.0.0");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "a previous post-restart update guard is still active");
  EXPECT_EQ(ReadFile((*older)->healthPath), (*older)->token + "\n") << "marked healthy for 1.0.0";

  // It ends once it sees the mark.
  std::jthread oldGuard([&] {
    if (Eventually([&] { return fs::exists((*older)->healthPath); }, 5s))
      fs::remove((*older)->transactionPath);
  });
  fs::remove((*older)->healthPath);
  Environment realTime = Env();
  auto clock = foundation::clock::SystemClock();
  Environment env{.clock = *clock,
                  .launcher = realTime.launcher,
                  .random = realTime.random,
                  .isAppImageTarget = realTime.isAppImageTarget};
  auto next = preparePostRestartUpdateGuard(env, true, &up, data_.string(), "1.0.0", "2.0.0");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(*next);
}

TEST_F(GuardPreparationTest, MarkingHealthFindsTheTransactionOfTheDataDirectory) {
  EXPECT_TRUE(MarkPostRestartUpdateHealthy("  ", "2.0.0"));
  EXPECT_TRUE(MarkPostRestartUpdateHealthy(data_.string(), "2.0.0")) << "no transaction, nothing to do";
  selfupdate::SelfUpdate up = Updater();
  auto guard = preparePostRestartUpdateGuard(Env(), true, &up, data_.string(), "1.0.0", "2.0.0");
  ASSERT_TRUE(guard);
  WriteFileWithParents(install_ / ".old/runtime", "1.0.0");
  ASSERT_TRUE(MarkPostRestartUpdateHealthy(data_.string() + "/", "v2.0.0"));
  EXPECT_EQ(ReadFile((*guard)->healthPath), (*guard)->token + "\n");
}

TEST(DeviceIdentityTest, AnyChangeDuringTheInstallIsNamed) {
  TempDir dir("lumora-identity-");
  const fs::path file = dir.path() / ".device.env";
  auto missing = snapshotDeviceIdentity(dir.str());
  ASSERT_TRUE(missing);
  ASSERT_TRUE(missing->VerifyUnchanged());
  WriteFile(file, "DEVICE_ID=1\n");
  EXPECT_EQ(missing->VerifyUnchanged().error().message(),
            "device identity file changed during update: " + file.string() + " was created");

  auto present = snapshotDeviceIdentity(dir.str());
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->VerifyUnchanged());
  WriteFile(file, "DEVICE_ID=2\n");
  EXPECT_EQ(present->VerifyUnchanged().error().message(),
            "device identity file changed during update: " + file.string() + " was modified");
  fs::remove(file);
  EXPECT_EQ(present->VerifyUnchanged().error().message(),
            "device identity file changed during update: " + file.string() + " was removed");

  fs::create_symlink("/etc/hostname", file);
  auto linked = snapshotDeviceIdentity(dir.str());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "refusing symlink device identity file: " + file.string());
  EXPECT_TRUE(snapshotDeviceIdentity(" ")->VerifyUnchanged()) << "no data directory, no check";
}

}  // namespace
}  // namespace lumora::update::guardprep
