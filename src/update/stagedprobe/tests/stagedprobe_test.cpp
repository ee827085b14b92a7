#include "update/stagedprobe/stagedprobe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/application/application.hpp"
#include "platform/process_launcher/environment.hpp"
#include "platform/process_launcher/linux_process_launcher.hpp"
#include "testing/test_support/test_support.hpp"
#include "update/selfupdate/platform.hpp"

namespace lumora::update::stagedprobe {
namespace {

namespace fs = std::filesystem;
using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::SplitLines;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

// Where the running program would live: only its file name matters.
const fs::path kExecutable = "/opt/zk-lumora/zk-lumora-runtime";
constexpr std::string_view kNeededLibrary = "libupdate_stagedprobe_test_dep.so";

void WriteScript(const fs::path& path, std::string_view body) {
  WriteFileWithParents(path, "#!/bin/sh\n" + std::string(body));
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void CopyInto(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A probe record as a staged program prints it.
std::string Record(std::string_view platform, int schema = 1, std::string_view version = "2.3.0") {
  return nlohmann::json{{"schema", schema}, {"version", version}, {"platform", platform}}.dump();
}

// A platform other than this program's.
std::string OtherPlatform() {
  return selfupdate::UpdatePlatform() == "linux-arm64" ? "linux-arm" : "linux-arm64";
}

// Whether the probe finds an ldd: an executable one in an absolute PATH
// directory.
bool HasLdd() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::string_view dir = rest.substr(0, rest.find(':'));
    if (dir.starts_with('/') && ::access((std::string(dir) + "/ldd").c_str(), X_OK) == 0) return true;
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
  }
  return false;
}

bool StartsWith(const Status& st, std::string_view prefix) {
  return !st && st.error().message().starts_with(prefix);
}

class StagedProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    staging_ = dir_.path() / ".new";
    fs::create_directories(staging_);
  }

  fs::path Staged(std::string_view relative) const { return staging_ / relative; }

  Status Probe(std::chrono::milliseconds limit = kProbeTimeout) {
    return validateStagedRuntimeCompatibility(launcher_, kExecutable, staging_, limit);
  }

  TempDir dir_;
  fs::path staging_;
  platform::process_launcher::LinuxProcessLauncher launcher_;
};

TEST(UpdateProbeEnvironment, ReplacesTheLibraryPathAndLocaleAndKeepsTheRest) {
  ScopedEnv env("LD_LIBRARY_PATH", "/somewhere/else");
  env.Set("LC_ALL", "de_DE.UTF-8");
  env.Set("LC_ALLOW", "kept");
  env.Set("LUMORA_PROBE_MARK", "kept too");
  const std::vector<std::string> got = updateProbeEnvironment("/staged/.new/lib");

  std::vector<std::string> rest = platform::process_launcher::ProcessEnvironment();
  std::erase_if(rest, [](const std::string& e) {
    return e.starts_with("LD_LIBRARY_PATH=") || e.starts_with("LC_ALL=");
  });
  ASSERT_EQ(got.size(), rest.size() + 2);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), got.begin()));
  EXPECT_EQ(got[got.size() - 2], "LD_LIBRARY_PATH=/staged/.new/lib");
  EXPECT_EQ(got.back(), "LC_ALL=C");
  EXPECT_NE(std::find(got.begin(), got.end(), "LC_ALLOW=kept"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "LUMORA_PROBE_MARK=kept too"), got.end());
}

TEST(PlatformRequiresDRMTap, DesktopPlatformsOfARemoteDesktopBuild) {
  struct Case {
    std::string_view platform;
    bool remote_desktop;
    bool required;
  };
  const Case cases[] = {
      {"linux-amd64", true, true}, {" Linux-ARM64\t", true, true}, {"linux-arm64-yocto-desktop", true, true},
      {"linux-arm", true, false},  {"linux-386", true, false},     {"linux-amd64-headless", true, false},
      {"", true, false},           {"linux-amd64", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platformRequiresDRMTap(c.platform, c.remote_desktop), c.required)
        << "\"" << c.platform << "\" remote desktop " << c.remote_desktop;
  }
}

// The shared-library test with the system's ldd.
TEST_F(StagedProbeTest, NativeDependenciesWithTheSystemLdd) {
  if (!HasLdd()) GTEST_SKIP() << "no ldd on this machine";
  struct Case {
    std::string name;
    std::function<void()> stage;
    std::string error_prefix;  // empty: passes
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"a program whose library is missing everywhere",
       [&] { CopyInto(LUMORA_TEST_NEEDS_LIB, Staged("bin/tool")); },
       "tool has missing shared libraries: ", std::string(kNeededLibrary) + " => not found"},
      {"the same program with its library in the staged lib",
       [&] {
         CopyInto(LUMORA_TEST_NEEDS_LIB, Staged("bin/tool"));
         CopyInto(LUMORA_TEST_DEP, Staged("lib") / kNeededLibrary);
       },
       "", ""},
#ifdef LUMORA_TEST_STATIC
      {"a statically linked helper", [&] { CopyInto(LUMORA_TEST_STATIC, Staged("helper")); }, "", ""},
#endif
      {"scripts, text and a short file",
       [&] {
         WriteScript(Staged("start.sh"), "exit 0\n");
         WriteFile(Staged("notes.txt"),
                   "\x7f"
                   "EL and more\n");
         WriteFile(Staged("tiny"),
                   "\x7f"
                   "EL");
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    c.stage();
    const Status st = validateStagedNativeDependencies(launcher_, staging_);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_TRUE(StartsWith(st, c.error_prefix)) << (st ? "passed" : st.error().message());
    EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << st.error().message();
  }
}

TEST_F(StagedProbeTest, StaticallyLinkedSystemHelperPasses) {
  if (!HasLdd()) GTEST_SKIP() << "no ldd on this machine";
  if (!fs::exists("/sbin/ldconfig")) GTEST_SKIP() << "no /sbin/ldconfig on this machine";
  CopyInto("/sbin/ldconfig", Staged("ldconfig"));
  const Status st = validateStagedNativeDependencies(launcher_, staging_);
  EXPECT_TRUE(st) << st.error().message();
}

// The shared-library test with a stand-in ldd that logs what it is given
// and answers as told.
TEST_F(StagedProbeTest, NativeDependenciesAsLddAnswers) {
  TempDir tools;
  ASSERT_TRUE(tools.ok());
  const fs::path log = tools.path() / "ldd.log";
  CopyInto(LUMORA_TEST_NEEDS_LIB, Staged("b-program"));
  CopyInto(LUMORA_TEST_NEEDS_LIB, Staged("sub/helper"));
  WriteScript(Staged("a-start.sh"), "exit 0\n");
  WriteFile(Staged("notes.txt"), "text\n");
  WriteFile(Staged("tiny"),
            "\x7f"
            "EL");
  ScopedEnv path("PATH", tools.str().c_str());

  struct Case {
    std::string name;
    std::string answer;  // the stand-in's output and exit status
    std::string error;   // empty: passes
  };
  const Case cases[] = {
      {"resolved", "echo '\tlibc.so.6 => /lib/libc.so.6'; exit 0", ""},
      {"not a dynamic executable", "echo '\tnot a dynamic executable'; exit 1", ""},
      {"statically linked, in another case", "echo '\tStatically Linked'; exit 1", ""},
      {"missing although it succeeded", "echo '\tlibgone.so.1 => not found'; exit 0",
       "b-program has missing shared libraries: libgone.so.1 => not found"},
      {"failed otherwise", "echo ' cannot read '; exit 3",
       "unable to resolve shared libraries for b-program: exit status 3: cannot read"},
      {"failed silently", "exit 2", "unable to resolve shared libraries for b-program: exit status 2: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    WriteScript(tools.path() / "ldd",
                "echo \"$1 $LD_LIBRARY_PATH $LC_ALL\" >> '" + log.string() + "'\n" + c.answer + "\n");
    const Status st = validateStagedNativeDependencies(launcher_, staging_);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      // Only the ELF files, in lexical order, each with the staged library
      // path and the C locale.
      const std::string tail = " " + Staged("lib").string() + " C";
      EXPECT_EQ(SplitLines(ReadFile(log)), (std::vector<std::string>{Staged("b-program").string() + tail,
                                                                     Staged("sub/helper").string() + tail}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // The first failure ends the test.
      EXPECT_EQ(SplitLines(ReadFile(log)).size(), 1U);
    }
  }
}

TEST_F(StagedProbeTest, WithoutLddTheLibraryTestPassesAndTheProbeStillRuns) {
  TempDir empty;
  ASSERT_TRUE(empty.ok());
  CopyInto(LUMORA_TEST_NEEDS_LIB, Staged("bin/tool"));
  ScopedEnv path("PATH", empty.str().c_str());
  EXPECT_TRUE(validateStagedNativeDependencies(launcher_, staging_));
  EXPECT_TRUE(StartsWith(Probe(), "staged runtime compatibility probe failed: "));
}

// The staged executable's answers, from stand-in scripts.
TEST_F(StagedProbeTest, ProbeRunOutcomes) {
  const std::string ours = selfupdate::UpdatePlatform();
  struct Case {
    std::string name;
    std::optional<std::string> script;  // none: no staged executable
    // Empty: passes. Ending in ": " after a script's run: the beginning of
    // the error (the parser's own text follows).
    std::string error;
    std::chrono::milliseconds limit = kProbeTimeout;
  };
  const std::vector<Case> cases = {
      {"a matching record", "echo '" + Record(ours) + "'\n", ""},
      {"other members are ignored",
       "echo '{\"features\":{\"x\":1},\"schema\":1,\"version\":\"2.3.0\",\"platform\":\"" + ours +
           "\",\"z\":[]}'\n",
       ""},
      {"a warning on standard error first", "echo 'warning: locale' >&2\necho '" + Record(ours) + "'\n",
       "staged runtime compatibility probe returned invalid data: "},
      {"two records", "echo '" + Record(ours) + "'\necho '" + Record(ours) + "'\n",
       "staged runtime compatibility probe returned invalid data: "},
      {"a schema as text", "echo '{\"schema\":\"1\",\"version\":\"2.3.0\",\"platform\":\"" + ours + "\"}'\n",
       "staged runtime compatibility probe returned invalid data: member \"schema\" is not an integer"},
      {"no JSON object", "echo '[1]'\n", "staged runtime compatibility probe returned invalid data: "},
      {"schema 2", "echo '" + Record(ours, 2) + "'\n", std::string(kErrProbeIncomplete)},
      {"a blank version", "echo '" + Record(ours, 1, "   ") + "'\n", std::string(kErrProbeIncomplete)},
      {"no platform", "echo '{\"schema\":1,\"version\":\"2.3.0\"}'\n", std::string(kErrProbeIncomplete)},
      {"null", "echo null\n", std::string(kErrProbeIncomplete)},
      {"another platform", "echo '" + Record(OtherPlatform()) + "'\n",
       "staged runtime platform \"" + OtherPlatform() + "\" does not match host update platform \"" + ours +
           "\""},
      {"the platform with blanks", "echo '" + Record(" " + ours) + "'\n",
       "staged runtime platform \" " + ours + "\" does not match host update platform \"" + ours + "\""},
      {"a failing probe", "echo '  runtime native library probe failed: gone  '\nexit 1\n",
       "staged runtime compatibility probe failed: exit status 1: runtime native library probe failed: gone"},
      {"a probe that hangs", "exec sleep 60\n", "staged runtime compatibility probe timed out",
       std::chrono::milliseconds(200)},
      {"no staged executable", std::nullopt,
       "staged runtime compatibility probe failed: exec " + Staged("zk-lumora-runtime").string() +
           ": no such file or directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    if (c.script)
      WriteScript(Staged("zk-lumora-runtime"),
                  "[ \"$*\" = -update-compatibility-probe ] || exit 9\n" + *c.script);
    const Status st = Probe(c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else if (c.error.ends_with(": ") && c.script) {
      EXPECT_TRUE(StartsWith(st, c.error)) << (st ? "passed" : st.error().message());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST_F(StagedProbeTest, ProbeFailsOnAMissingLibraryBeforeItRuns) {
  if (!HasLdd()) GTEST_SKIP() << "no ldd on this machine";
  const fs::path ran = dir_.path() / "ran";
  WriteScript(Staged("zk-lumora-runtime"),
              "touch '" + ran.string() + "'\necho '" + Record(selfupdate::UpdatePlatform()) + "'\n");
  CopyInto(LUMORA_TEST_NEEDS_LIB, Staged("bin/tool"));
  const Status st = Probe();
  EXPECT_TRUE(
      StartsWith(st, "staged runtime native dependency check failed: tool has missing shared libraries: "))
      << (st ? "passed" : st.error().message());
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(StagedProbeTest, ProbeGetsOnlyTheStagedLibraryPathAndTheCLocale) {
  ScopedEnv env("LD_LIBRARY_PATH", "/somewhere/else");
  env.Set("LC_ALL", "de_DE.UTF-8");
  WriteScript(Staged("zk-lumora-runtime"), "env > probe-env.txt\npwd -P > probe-cwd.txt\necho '" +
                                               Record(selfupdate::UpdatePlatform()) + "'\n");
  const Status st = Probe();
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> library_paths;
  std::vector<std::string> locales;
  for (const std::string& line : SplitLines(ReadFile(Staged("probe-env.txt")))) {
    if (line.starts_with("LD_LIBRARY_PATH=")) library_paths.push_back(line);
    if (line.starts_with("LC_ALL=")) locales.push_back(line);
  }
  EXPECT_EQ(library_paths, std::vector<std::string>{"LD_LIBRARY_PATH=" + Staged("lib").string()});
  EXPECT_EQ(locales, std::vector<std::string>{"LC_ALL=C"});
  EXPECT_EQ(SplitLines(ReadFile(Staged("probe-cwd.txt"))),
            std::vector<std::string>{fs::canonical(staging_).string()});
}

// The probe mode's body, for an executable in a temporary directory.
TEST(RunUpdateCompatibilityProbe, ChecksTheCaptureLibraryAndPrintsTheRecord) {
  const std::string platform = selfupdate::UpdatePlatform();
  const bool required = platformRequiresDRMTap(platform);
  struct Case {
    std::string name;
    std::optional<fs::path> library;  // copied to lib/libdrmtap.so.0.5.4
    std::string error;                // empty: the record; ending in ": " a prefix
  };
  const Case cases[] = {
      {"the accepted library", fs::path(LUMORA_DRM_STAND_IN), ""},
      {"an older ABI", fs::path(LUMORA_DRM_STAND_IN_OLD_ABI),
       required ? "runtime native library probe failed: unsupported libdrmtap ABI 0.5.3; expected 0.5.4"
                : ""},
      {"no library", std::nullopt, required ? "runtime native library probe failed: load libdrmtap: " : ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    if (c.library) CopyInto(*c.library, dir.path() / "lib" / "libdrmtap.so.0.5.4");
    const fs::path out = dir.path() / "out.json";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const Status st = runUpdateCompatibilityProbe(dir.path() / "zk-lumora-runtime", fd);
    ::close(fd);
    const std::string printed = ReadFile(out);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
      } else {
        EXPECT_EQ(st.error().message(), c.error);
      }
      EXPECT_EQ(printed, "");
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(printed.ends_with("\n"));
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    const auto record = nlohmann::ordered_json::parse(printed);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "version", "platform", "capabilities", "features"}));
    EXPECT_EQ(record["schema"], 1);
    EXPECT_EQ(record["version"], foundation::application::New({}).version.String());
    EXPECT_EQ(record["platform"], platform);
    EXPECT_EQ(record["capabilities"]["os"], "linux");
    EXPECT_EQ(record["capabilities"]["arch"], selfupdate::BuildArch());
    EXPECT_EQ(record["capabilities"]["updateGuardProtocol"], 1);
    EXPECT_EQ(record["features"], nlohmann::ordered_json(foundation::build_tags::Current()));
    // What the updater reads back from it passes.
    auto back = decodeStagedRuntimeProbeResult(printed);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Platform, platform);
  }
}

TEST(RunUpdateCompatibilityProbe, ReportsAFailedWrite) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  CopyInto(LUMORA_DRM_STAND_IN, dir.path() / "lib" / "libdrmtap.so.0.5.4");
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Status st = runUpdateCompatibilityProbe(dir.path() / "zk-lumora-runtime", fd);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write probe record: bad file descriptor");
}

// The built runtime as the staged executable, with the stand-in capture
// library in its "lib".
TEST_F(StagedProbeTest, TheBuiltRuntimePassesItsOwnProbe) {
  CopyInto(LUMORA_RUNTIME_EXE, Staged("zk-lumora-runtime"));
  CopyInto(LUMORA_DRM_STAND_IN, Staged("lib/libdrmtap.so.0.5.4"));
  Status st = Probe();
  EXPECT_TRUE(st) << st.error().message();

  if (!platformRequiresDRMTap(selfupdate::UpdatePlatform())) return;
  fs::remove(Staged("lib/libdrmtap.so.0.5.4"));
  st = Probe();
  EXPECT_TRUE(StartsWith(st,
                         "staged runtime compatibility probe failed: exit status 1: "
                         "runtime native library probe failed: load libdrmtap: "))
      << (st ? "passed" : st.error().message());
}

}  // namespace
}  // namespace lumora::update::stagedprobe
