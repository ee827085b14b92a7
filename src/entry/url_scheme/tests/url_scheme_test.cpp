#include "entry/url_scheme/url_scheme.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "entry/icon/icon.hpp"
#include "foundation/text/text.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::entry::url_scheme {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::test_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteExecutable(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start != text.size()) lines.push_back(text.substr(start) + "<no line feed>");
  return lines;
}

unsigned Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A desktop user's home and data directories in a temporary directory, the
// desktop detection of xdg-mime reduced to its generic form, and a search
// path with the system's tools.
class UrlSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const char* d : {"home", "data", "config", "bin"}) fs::create_directories(dir_.path() / d);
    env_.Set("HOME", Home().c_str());
    env_.Set("XDG_DATA_HOME", Data().c_str());
    env_.Set("XDG_CONFIG_HOME", (dir_.path() / "config").c_str());
    env_.Set("XDG_DATA_DIRS", (dir_.path() / "no-system-data").c_str());
    env_.Set("PATH", "/usr/local/bin:/usr/bin:/bin");
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP", "DISPLAY", "WAYLAND_DISPLAY"})
      env_.Unset(v);
    WriteExecutable(Exe(), "#!/bin/sh\nexit 0\n");
  }

  fs::path Home() const { return dir_.path() / "home"; }
  fs::path Data() const { return dir_.path() / "data"; }
  fs::path Bin() const { return dir_.path() / "bin"; }
  fs::path Exe() const { return Bin() / "zk-lumora-runtime"; }
  static fs::path EntryIn(const fs::path& data) { return data / "applications" / kDesktopEntryFileName; }
  static std::vector<fs::path> IconsIn(const fs::path& data) {
    return {data / "icons" / "hicolor" / "32x32" / "apps" / kIconFileName, data / "pixmaps" / kIconFileName};
  }

  // The default handler of the scheme as xdg-mime reports it.
  static std::string QueryDefault() {
    auto out = platform::process_launcher::RunProcess(
        {"xdg-mime", "query", "default", std::string(kMimeTypePrefix) + std::string(kScheme)},
        {.timeout = 30s});
    if (!out) return "run failed: " + out.error().message();
    return std::string(foundation::text::TrimSpace(out->output));
  }

  ts::TempDir dir_;
  ts::ScopedEnv env_;
};

TEST_F(UrlSchemeTest, RegisterWritesEntryIconsAndMakesItTheDefault) {
  ASSERT_TRUE(Register(Exe().string())) << "register";

  const fs::path entry = EntryIn(Data());
  const std::vector<fs::path> icons = IconsIn(Data());
  EXPECT_THAT(
      Lines(ReadFile(entry)),
      ElementsAre("[Desktop Entry]", "Type=Application", "Name=ZK Lumora Runtime",
                  "Comment=Open ZK Lumora Runtime", "Terminal=false", "Categories=Network;RemoteAccess;",
                  "StartupNotify=true", "Icon=" + icons[0].string(), "MimeType=x-scheme-handler/zklumora;",
                  "Exec=\"" + Exe().string() + "\" %u"));
  EXPECT_EQ(ModeOf(entry), 0644u);
  for (const fs::path& icon : icons) {
    EXPECT_EQ(ReadFile(icon), icon::ApplicationIcon()) << icon;
    EXPECT_EQ(ModeOf(icon), 0644u) << icon;
  }
  EXPECT_FALSE(fs::exists(Home() / ".local")) << "XDG_DATA_HOME is set: nothing under the home directory";
  EXPECT_EQ(QueryDefault(), kDesktopEntryFileName);

  auto valid =
      platform::process_launcher::RunProcess({"desktop-file-validate", entry.string()}, {.timeout = 30s});
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_TRUE(valid->Success() && valid->output.empty()) << valid->StatusText() << ": " << valid->output;

  // A second start rewrites the entry for a moved executable.
  const fs::path moved = Bin() / "moved";
  WriteExecutable(moved, "#!/bin/sh\n");
  ASSERT_TRUE(Register(moved.string()));
  EXPECT_THAT(ReadFile(entry), HasSubstr("Exec=\"" + moved.string() + "\" %u\n"));
  EXPECT_EQ(QueryDefault(), kDesktopEntryFileName);
}

// Without a usable XDG_DATA_HOME the files go under the home directory.
TEST_F(UrlSchemeTest, DataHomeFallsBackToTheHomeDirectory) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    SCOPED_TRACE(value ? "blank" : "unset");
    ts::ScopedEnv env("XDG_DATA_HOME", value);
    fs::remove_all(Home() / ".local");
    ASSERT_TRUE(Register(Exe().string()));
    const fs::path data = Home() / ".local" / "share";
    EXPECT_TRUE(fs::is_regular_file(EntryIn(data)));
    for (const fs::path& icon : IconsIn(data)) EXPECT_TRUE(fs::is_regular_file(icon)) << icon;
    EXPECT_EQ(ModeOf(data / "applications"), 0755u & ~Umask());
    EXPECT_FALSE(fs::exists(EntryIn(Data())));
  }
  ts::ScopedEnv noHome;
  noHome.Unset("XDG_DATA_HOME");
  noHome.Unset("HOME");
  EXPECT_EQ(Register(Exe().string()).error().message(), kHomeUnknown);
}

TEST_F(UrlSchemeTest, RefusesUnusableExecutablePaths) {
  EXPECT_EQ(Register(" \t\n").error().message(), kPathEmpty);
  EXPECT_EQ(Register("  " + Bin().string() + " ").error().message(),
            "protocol handler executable path is a directory: " + Bin().string());
  EXPECT_THAT(Register((Bin() / "missing").string()).error().message(), StartsWith("stat "));
  EXPECT_FALSE(fs::exists(Data() / "applications"));
}

TEST_F(UrlSchemeTest, XdgMimeMissingOrFailingKeepsTheFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // the xdg-mime on the search path; none: no xdg-mime
    std::string error;
  };
  const std::string entry = EntryIn(Data()).string();
  const Case cases[] = {
      {"missing", std::nullopt, "xdg-mime not available after writing " + entry},
      {"fails with output", "#!/bin/sh\necho '  no such desktop  ' >&2\nexit 3\n", "no such desktop"},
      {"fails silently", "#!/bin/sh\nexit 4\n", "exit status 4"},
  };
  const fs::path tools = dir_.path() / "tools";
  env_.Set("PATH", tools.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tools);
    fs::remove_all(Data());
    fs::create_directories(tools);
    if (c.script) WriteExecutable(tools / "xdg-mime", *c.script);
    Status st = Register(Exe().string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(fs::is_regular_file(entry));
    for (const fs::path& icon : IconsIn(Data())) EXPECT_TRUE(fs::is_regular_file(icon)) << icon;
  }
}

// The desktop reads the entry with GLib's parser and runs the executable
// with the link: a path with the characters that are special to the entry's
// quoting and field codes still names the one program, and the link is its
// one argument.
TEST_F(UrlSchemeTest, AwkwardExecutablePathSurvivesTheDesktopsParser) {
  const fs::path dir = Bin() / "dir with \"double\" 'single' $HOME ${x} `id` 100%u %% back\\slash\\\\ \ttab";
  fs::create_directories(dir);
  const fs::path exe = dir / "run \"me\" $1 %f";
  const fs::path argsFile = dir_.path() / "args";
  WriteExecutable(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" \"$@\" > \"$LUMORA_URL_SCHEME_ARGS\"\n");
  env_.Set("LUMORA_URL_SCHEME_ARGS", argsFile.c_str());
  ASSERT_TRUE(Register(exe.string()));
  const fs::path entry = EntryIn(Data());
  // GLib's loader looks the program up before it expands the field codes,
  // that is with "%%" still doubled: a stand-in at that spelling, which
  // records that it was run instead, satisfies the look-up only.
  std::string doubled = exe.string();
  for (std::size_t at = 0; (at = doubled.find('%', at)) != std::string::npos; at += 2)
    doubled.insert(at, 1, '%');
  fs::create_directories(fs::path(doubled).parent_path());
  WriteExecutable(doubled, "#!/bin/sh\necho wrong program > \"$LUMORA_URL_SCHEME_ARGS\"\n");

  // The key file's own unquoting gives the quoted argument back.
  GKeyFile* keys = g_key_file_new();
  GError* error = nullptr;
  ASSERT_TRUE(g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, &error))
      << (error ? error->message : "");
  gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", &error);
  ASSERT_NE(exec, nullptr) << (error ? error->message : "");
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, &error)) << (error ? error->message : "");
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(std::string(argv[0]), doubled);
  EXPECT_EQ(std::string(argv[1]), "%u");
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(keys);

  // The desktop's launcher runs exactly that program with the link.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << "GLib refused the entry:\n" << ReadFile(entry);
  const std::string link = "zklumora://open?a=1&b=$(id) \"x\" %20";
  GList* uris = g_list_append(nullptr, const_cast<char*>(link.c_str()));
  GPid pid = 0;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, uris, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
      nullptr, [](GDesktopAppInfo*, GPid p, gpointer data) { *static_cast<GPid*>(data) = p; }, &pid, &error);
  g_list_free(uris);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_THAT(Lines(ReadFile(argsFile)), ElementsAre(exe.string(), "1", link));

  auto valid =
      platform::process_launcher::RunProcess({"desktop-file-validate", entry.string()}, {.timeout = 30s});
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_TRUE(valid->Success()) << valid->StatusText() << ": " << valid->output;
}

TEST(UrlSchemeDecisionTest, OnlyAnOrdinaryDesktopUserRegisters) {
  namespace utils = foundation::utils;
  struct Case {
    std::string_view mode;
    bool development;
    std::string executable;
    std::uint32_t uid;
    bool registers;
  };
  const std::string exe = "/opt/zk-lumora-runtime/zk-lumora-runtime";
  const Case cases[] = {
      {utils::kStandaloneUser, false, exe, 1000, true},
      {utils::kServiceUserAgent, false, exe, 1000, true},
      {"", false, exe, 1000, true},
      {utils::kStandaloneUser, false, exe, 0, false},
      {utils::kStandaloneAdmin, false, exe, 0, false},
      {utils::kStandaloneUser, true, exe, 1000, false},
      {utils::kStandaloneUser, false, "", 1000, false},
      {utils::kStandaloneUser, false, "/tmp/go-build/__debug_bin1234", 1000, false},
      {utils::kPrivilegedHelper, false, exe, 1000, false},
      {utils::kUpdateHelper, false, exe, 1000, false},
      {utils::kServiceSupervisor, false, exe, 1000, false},
      {utils::kServiceHeadless, false, exe, 1000, false},
  };
  for (const Case& c : cases) {
    const ProcessFacts facts{.mode = utils::RuntimeMode(std::string(c.mode)),
                             .development = c.development,
                             .executable = c.executable,
                             .effectiveUid = c.uid};
    EXPECT_EQ(shouldRegisterBrowserProtocolHandler(facts), c.registers)
        << c.mode << " dev=" << c.development << " exe=" << c.executable << " uid=" << c.uid;
  }
}

// An allowed process registers and logs it; an excluded one writes nothing
// at all, and a failure is only logged.
TEST_F(UrlSchemeTest, RegistrationAtStartWritesOnlyWhereAllowed) {
  namespace utils = foundation::utils;
  ts::InitLogger();
  ts::LogCapture log;
  for (const std::string_view mode :
       {utils::kPrivilegedHelper, utils::kUpdateHelper, utils::kServiceSupervisor, utils::kServiceHeadless}) {
    registerBrowserProtocolHandler(ProcessFacts{
        .mode = utils::RuntimeMode(std::string(mode)), .executable = Exe().string(), .effectiveUid = 1000});
  }
  registerBrowserProtocolHandler(ProcessFacts{.mode = utils::RuntimeMode(std::string(utils::kStandaloneUser)),
                                              .executable = Exe().string(),
                                              .effectiveUid = 0});
  EXPECT_TRUE(fs::is_empty(Data()));
  EXPECT_TRUE(fs::is_empty(Home()));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "config"));
  EXPECT_EQ(log.Text(), "");

  const ProcessFacts user{.mode = utils::RuntimeMode(std::string(utils::kStandaloneUser)),
                          .executable = Exe().string(),
                          .effectiveUid = 1000};
  registerBrowserProtocolHandler(user);
  EXPECT_TRUE(log.HasLine("info", "Registered zklumora:// protocol handler")) << log.Text();
  EXPECT_EQ(QueryDefault(), kDesktopEntryFileName);

  env_.Set("PATH", (dir_.path() / "empty").c_str());
  registerBrowserProtocolHandler(user);
  EXPECT_TRUE(log.HasLine("info",
                          "Unable to register zklumora:// protocol handler: xdg-mime not available after "
                          "writing " +
                              EntryIn(Data()).string()))
      << log.Text();
}

}  // namespace
}  // namespace lumora::entry::url_scheme
