#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_launcher/run_process.hpp"
#include "platform/service_manager/reboot_service.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "testing/stand_ins/systemctl.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::platform::service_manager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::stand_ins::Call;
using testing::stand_ins::SystemctlStandIn;
using testing::test_support::ReadFile;
using testing::test_support::TempDir;

constexpr std::string_view kUnitDir = "/etc/systemd/system";

// Where a program is found in PATH, empty when it is not.
std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const std::string candidate = dir + "/" + std::string(name);
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

Definition Runtime() {
  Definition d;
  d.Name = "V48817.63";
  d.DisplayName = "ZK Lumora Runtime";
  d.Executable = "/opt/lumora/zk-lumora-runtime";
  d.Arguments = {"-service="};
  d.WorkingDirectory = "/opt/lumora";
  d.Options = {{"Restart", "on-success"}, {"SuccessExitStatus", "1 2 8 SIGKILL"}};
  return d;
}

TEST(UnitFileTest, WritesEachPartOfTheDefinition) {
  struct Case {
    std::string what;
    Definition definition;
    std::string unit;
  };
  Definition reboot = ServiceConfig("/opt/lumora");
  reboot.Arguments = {"-d", "-q"};
  reboot.Environment = {"IS_DEVELOPMENT=true"};

  Definition quoting;
  quoting.Name = "quoting";
  quoting.Description = "100% \"sure\"";
  quoting.Executable = "/opt/my tools/$bin%";
  quoting.Arguments = {"a b", "say \"hi\"", "back\\slash", "$HOME", "50%", "", ";", "it's"};
  quoting.WorkingDirectory = "/opt/my tools";
  quoting.Environment = {"A=x y", "B=\"q\" $P %h \\"};
  quoting.Dependencies = {"network-online.target", "dbus"};

  const std::vector<Case> cases = {
      {"runtime", Runtime(),
       "[Unit]\n"
       "Description=ZK Lumora Runtime\n"
       "\n"
       "[Service]\n"
       "ExecStart=\"/opt/lumora/zk-lumora-runtime\" \"-service=\"\n"
       "WorkingDirectory=/opt/lumora\n"
       "Restart=on-success\n"
       "SuccessExitStatus=1 2 8 SIGKILL\n"
       "RestartSec=120\n"
       "\n"
       "[Install]\n"
       "WantedBy=multi-user.target\n"},
      {"reboot", reboot,
       "[Unit]\n"
       "Description=ZK Lumora Runtime Nightwarden\n"
       "\n"
       "[Service]\n"
       "ExecStart=\"/opt/lumora/nightwarden\" \"-d\" \"-q\"\n"
       "WorkingDirectory=/opt/lumora\n"
       "Environment=\"IS_DEVELOPMENT=true\"\n"
       "Restart=on-failure\n"
       "RestartSec=120\n"
       "\n"
       "[Install]\n"
       "WantedBy=multi-user.target\n"},
      {"quoting", quoting,
       "[Unit]\n"
       "Description=100%% \"sure\"\n"
       "After=network-online.target dbus.service\n"
       "Requires=network-online.target dbus.service\n"
       "\n"
       "[Service]\n"
       "ExecStart=\"/opt/my tools/$bin%%\" \"a b\" \"say \\\"hi\\\"\" \"back\\\\slash\" \"$$HOME\" \"50%%\" "
       "\"\" "
       "\";\" \"it's\"\n"
       "WorkingDirectory=/opt/my tools\n"
       "Environment=\"A=x y\"\n"
       "Environment=\"B=\\\"q\\\" $P %%h \\\\\"\n"
       "RestartSec=120\n"
       "\n"
       "[Install]\n"
       "WantedBy=multi-user.target\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnitFile(c.definition), c.unit) << c.what;
}

TEST(SystemdServiceManagerTest, RefusesDefinitionsTheUnitFileCannotCarry) {
  TempDir root;
  SystemctlStandIn systemctl;
  auto manager = NewSystemdServiceManager({std::string(kUnitDir), systemctl.path().string(), root.str()});
  struct Case {
    std::string what;
    void (*change)(Definition&);
  };
  const std::vector<Case> cases = {
      {"empty name", [](Definition& d) { d.Name.clear(); }},
      {"name with a slash", [](Definition& d) { d.Name = "../evil"; }},
      {"name with a space", [](Definition& d) { d.Name = "a b"; }},
      {"name like an option", [](Definition& d) { d.Name = "--root=/"; }},
      {"name too long", [](Definition& d) { d.Name = std::string(250, 'a'); }},
      {"line feed in an argument", [](Definition& d) { d.Arguments.push_back("x\nExecStartPre=/bin/evil"); }},
      {"carriage return in an argument", [](Definition& d) { d.Arguments.push_back("x\r"); }},
      {"tab in an argument", [](Definition& d) { d.Arguments.push_back("a\tb"); }},
      {"not UTF-8", [](Definition& d) { d.Arguments.push_back("\xff"); }},
      {"line feed in the description", [](Definition& d) { d.Description = "x\n[Service]"; }},
      {"description ending in a backslash", [](Definition& d) { d.Description = "x\\"; }},
      {"relative executable", [](Definition& d) { d.Executable = "bin/runtime"; }},
      {"empty executable", [](Definition& d) { d.Executable.clear(); }},
      {"quote in the executable", [](Definition& d) { d.Executable = "/opt/a\"b"; }},
      {"line feed in the executable", [](Definition& d) { d.Executable = "/opt/a\nb"; }},
      {"relative working directory", [](Definition& d) { d.WorkingDirectory = "opt"; }},
      {"environment without =", [](Definition& d) { d.Environment.push_back("NAME"); }},
      {"environment with a bad name", [](Definition& d) { d.Environment.push_back("A B=c"); }},
      {"line feed in the environment", [](Definition& d) { d.Environment.push_back("A=b\nc"); }},
      {"bad dependency", [](Definition& d) { d.Dependencies.push_back("a b"); }},
      {"bad option name", [](Definition& d) { d.Options["Exec\nStart"] = "x"; }},
      {"line feed in an option", [](Definition& d) { d.Options["Restart"] = "no\nExecStartPre=/bin/evil"; }},
  };
  for (const Case& c : cases) {
    Definition d = Runtime();
    c.change(d);
    const Status installed = manager->Install(d);
    EXPECT_FALSE(installed) << c.what;
    if (!installed) {
      EXPECT_THAT(installed.error().message(), HasSubstr("invalid")) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(root.path() / "etc")) << "nothing may be written for a refused definition";
  EXPECT_TRUE(systemctl.Calls().empty());
  // Operations by name refuse bad names before running anything.
  EXPECT_FALSE(manager->Start("--all"));
  EXPECT_FALSE(manager->Stop("a/b"));
  EXPECT_FALSE(manager->Status("x\ny"));
  EXPECT_TRUE(systemctl.Calls().empty());
}

// systemd's own check of a unit file, limited to the unit itself.
TEST(SystemdServiceManagerTest, WrittenUnitPassesSystemdVerify) {
  const std::string analyze = FindProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir root;
  SystemctlStandIn systemctl;
  // A program with every character that needs care in its path; systemd
  // checks that the program of ExecStart exists.
  const fs::path tools = root.path() / "opt" / "my $tools%";
  fs::create_directories(tools);
  fs::copy_file("/bin/true", tools / "nightwarden");

  Definition d = ServiceConfig(tools.string());
  d.Arguments = {"-d", "a \"b\" c", "$HOME", "100%", "back\\slash"};
  d.Environment = {"IS_DEVELOPMENT=true", "X=a \"b\" %"};
  d.Dependencies = {"network-online.target"};
  auto manager = NewSystemdServiceManager({"/units", systemctl.path().string(), root.str()});
  ASSERT_TRUE(manager->Install(d));

  const std::string unit = root.str() + "/units/V48817.63.nightwarden.service";
  Result<process_launcher::ProcessOutput> verify =
      process_launcher::RunProcess({analyze, "verify", "--recursive-errors=no", "--man=no", unit});
  ASSERT_TRUE(verify) << verify.error().message();
  EXPECT_EQ(verify->StatusText(), "exit status 0") << verify->output;
  EXPECT_EQ(verify->output, "") << ReadFile(unit);

  // The check itself catches a broken unit: the same file with an argument
  // whose quote is not closed.
  const std::string broken = root.File("broken.service");
  std::string text = ReadFile(unit);
  text.replace(text.find("\"-d\""), 4, "\"-d");
  testing::test_support::WriteFile(broken, text);
  Result<process_launcher::ProcessOutput> refused =
      process_launcher::RunProcess({analyze, "verify", "--recursive-errors=no", "--man=no", broken});
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->output, "");
}

TEST(SystemdServiceManagerTest, InstallAndUninstallUnderARootWithTheRealSystemctl) {
  const std::string real = FindProgram("systemctl");
  if (real.empty()) GTEST_SKIP() << "systemctl is not installed";
  TempDir root;
  auto manager = NewSystemdServiceManager({std::string(kUnitDir), real, root.str()});
  const fs::path unit = root.path() / "etc/systemd/system/V48817.63.service";
  const fs::path wants = root.path() / "etc/systemd/system/multi-user.target.wants/V48817.63.service";

  Definition d = Runtime();
  ASSERT_TRUE(manager->Install(d));
  EXPECT_EQ(ReadFile(unit), UnitFile(d));
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::is_symlink(wants));
  // No temporary file is left beside the unit.
  EXPECT_EQ(std::distance(fs::directory_iterator(unit.parent_path()), fs::directory_iterator()), 2);

  // Installing again replaces the definition.
  d.Arguments = {"-service=", "-d"};
  ASSERT_TRUE(manager->Install(d));
  EXPECT_THAT(ReadFile(unit), HasSubstr("\"-service=\" \"-d\"\n"));
  EXPECT_TRUE(fs::is_symlink(wants));

  ASSERT_TRUE(manager->Uninstall("V48817.63"));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::is_symlink(wants));

  const Status again = manager->Uninstall("V48817.63");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNotInstalled(again.error()));
}

TEST(SystemdServiceManagerTest, ControlsAndStatesThroughSystemctl) {
  TempDir dir;
  SystemctlStandIn systemctl;
  auto manager = NewSystemdServiceManager({dir.File("units"), systemctl.path().string(), ""});

  // Without a unit file nothing is asked.
  Result<State> none = manager->Status("V48817.63");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotInstalled(none.error()));
  EXPECT_EQ(none.error().message(), kErrNotInstalled);
  EXPECT_TRUE(systemctl.Calls().empty());

  // Without a root the manager reloads its units around the file changes.
  ASSERT_TRUE(manager->Install(Runtime()));
  EXPECT_TRUE(fs::exists(dir.File("units/V48817.63.service")));
  ASSERT_TRUE(manager->Start("V48817.63"));
  EXPECT_EQ(manager->Status("V48817.63").value_or(State::kStopped), State::kRunning);
  ASSERT_TRUE(manager->Stop("V48817.63"));
  EXPECT_EQ(manager->Status("V48817.63").value_or(State::kRunning), State::kStopped);
  ASSERT_TRUE(manager->Restart("V48817.63"));
  ASSERT_TRUE(manager->Uninstall("V48817.63"));
  EXPECT_FALSE(fs::exists(dir.File("units/V48817.63.service")));
  EXPECT_THAT(systemctl.Calls(),
              ElementsAre(Call{"daemon-reload"}, Call{"enable", "V48817.63.service"},
                          Call{"start", "V48817.63.service"}, Call{"is-active", "V48817.63.service"},
                          Call{"stop", "V48817.63.service"}, Call{"is-active", "V48817.63.service"},
                          Call{"restart", "V48817.63.service"}, Call{"disable", "V48817.63.service"},
                          Call{"daemon-reload"}));
}

TEST(SystemdServiceManagerTest, StateWordsAndFailures) {
  TempDir dir;
  SystemctlStandIn systemctl;
  auto manager = NewSystemdServiceManager({dir.File("units"), systemctl.path().string(), ""});
  ASSERT_TRUE(manager->Install(Runtime()));

  struct Case {
    std::string state;
    std::optional<State> expected;
    std::string code;  // of the error when there is no state
  };
  const std::vector<Case> cases = {
      {"active", State::kRunning, ""},
      {"activating", State::kRunning, ""},
      {"reloading", State::kRunning, ""},
      {"inactive", State::kStopped, ""},
      {"deactivating", State::kStopped, ""},
      {"failed", std::nullopt, std::string(kCodeFailedState)},
      // What systemctl prints when there is no manager to ask is no state.
      {"Failed to connect to bus: Host is down", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    systemctl.SetState("V48817.63.service", c.state);
    Result<State> state = manager->Status("V48817.63");
    if (c.expected) {
      ASSERT_TRUE(state) << c.state << ": " << state.error().message();
      EXPECT_EQ(*state, *c.expected) << c.state;
      continue;
    }
    ASSERT_FALSE(state) << c.state;
    EXPECT_EQ(state.error().code(), c.code) << c.state;
    if (c.code == kCodeFailedState) {
      EXPECT_EQ(state.error().message(), kErrFailedState);
    } else {
      EXPECT_EQ(
          state.error().message(),
          "systemctl is-active V48817.63.service: exit status 3: Failed to connect to bus: Host is down");
    }
  }

  // A failed command carries its trimmed output.
  systemctl.FailVerb("start", "  Job for V48817.63.service failed.\n  See the journal.\n", 1);
  const Status start = manager->Start("V48817.63");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(),
            "systemctl start V48817.63.service: exit status 1: Job for V48817.63.service failed.\n  See the "
            "journal.");
  systemctl.FailVerb("stop", "", 5);
  const Status stop = manager->Stop("V48817.63");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "systemctl stop V48817.63.service: exit status 5");

  // A failed enable is reported; a failed disable keeps the unit file.
  systemctl.FailVerb("enable", "Failed to enable unit: Access denied", 1);
  const Status install = manager->Install(Runtime());
  ASSERT_FALSE(install);
  EXPECT_THAT(install.error().message(), HasSubstr("Access denied"));
  systemctl.FailVerb("disable", "Access denied", 1);
  EXPECT_FALSE(manager->Uninstall("V48817.63"));
  EXPECT_TRUE(fs::exists(dir.File("units/V48817.63.service")));

  // A systemctl that cannot be run.
  auto missing = NewSystemdServiceManager({dir.File("units"), dir.File("no-such-systemctl"), ""});
  const Status unreachable = missing->Start("V48817.63");
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), HasSubstr("systemctl start V48817.63.service: "));
}

}  // namespace
}  // namespace lumora::platform::service_manager
