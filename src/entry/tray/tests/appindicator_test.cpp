// The tray on the real desktop stack: the status-notifier item that GTK and
// AppIndicator export on a private session bus, seen through a small
// watcher of the test's own, with the menu read and clicked over the
// exported dbusmenu interface.
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entry/icon/icon.hpp"
#include "entry/tray/appindicator_platform.hpp"
#include "entry/tray/tray.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/fake_tray/fake_tray.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::entry::tray {
namespace {

namespace fs = std::filesystem;
namespace pl = platform::process_launcher;
using namespace std::chrono_literals;
using testing::test_support::Eventually;
using testing::test_support::Scaled;
using testing::test_support::TempDir;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A session bus of the test's own.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& dir) : socket_(dir / "bus") {
    pl::LaunchOptions options;
    options.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                    "--address=unix:path=" + socket_.string()};
    options.search_path = true;
    if (auto pid = pl::SystemLauncher().Launch(options)) pid_ = *pid;
  }
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)pl::WaitForExit(pid_);
    }
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  std::string Address() const { return "unix:path=" + socket_.string(); }
  // A connection of its own, or nullptr once the deadline has passed.
  GDBusConnection* Connect(std::chrono::milliseconds deadline) const {
    GDBusConnection* c = nullptr;
    Eventually(
        [&] {
          c = g_dbus_connection_new_for_address_sync(
              Address().c_str(),
              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr);
          return c != nullptr;
        },
        deadline);
    return c;
  }
  bool Started() const { return pid_ > 0; }

 private:
  fs::path socket_;
  int pid_ = -1;
};

// org.kde.StatusNotifierWatcher with a host registered, on a thread and
// main context of its own; records the items that register.
class Watcher {
 public:
  explicit Watcher(const SessionBus& bus) : bus_(bus) {
    thread_ = std::jthread([this] { Run(); });
  }
  ~Watcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool Owned() const {
    std::lock_guard lock(mu_);
    return owned_;
  }
  // The bus name and object path of the first registered item.
  std::optional<std::pair<std::string, std::string>> Item() const {
    std::lock_guard lock(mu_);
    return item_;
  }

 private:
  void Run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = bus_.Connect(Scaled(5s));
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    if (connection != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&Watcher::Method, &Watcher::Property, nullptr, {}};
      g_dbus_connection_register_object(connection, kWatcherPath, info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", kWatcherName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (reply != nullptr) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
        std::lock_guard lock(mu_);
        owned_ = code == 1;
      }
    }
    {
      std::lock_guard lock(mu_);
      loop_ = loop;
      if (stopping_) g_main_loop_quit(loop_);
    }
    if (!stopping()) g_main_loop_run(loop);
    {
      std::lock_guard lock(mu_);
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  static void Method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::string name = sender;
      std::string path = service;
      if (path.empty() || path[0] != '/') {
        name = path;
        path = "/StatusNotifierItem";
      }
      {
        std::lock_guard lock(self->mu_);
        if (!self->item_) self->item_ = {name, path};
      }
      g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName,
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (name + path).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError**, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    const std::string_view name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    if (self->item_) g_variant_builder_add(&items, "s", (self->item_->first + self->item_->second).c_str());
    return g_variant_builder_end(&items);
  }

  const SessionBus& bus_;
  mutable std::mutex mu_;
  GMainLoop* loop_ = nullptr;
  bool stopping_ = false;
  bool owned_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
  std::jthread thread_;
};

// One entry of the exported menu.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool separator = false;
  bool visible = true;
  bool enabled = true;
  std::vector<MenuEntry> children;
};

MenuEntry ParseLayout(GVariant* node) {
  MenuEntry entry;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &entry.id, &props, &children);
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string_view k = key;
    if (k == "label") entry.label = g_variant_get_string(value, nullptr);
    if (k == "type") entry.separator = std::string_view(g_variant_get_string(value, nullptr)) == "separator";
    if (k == "visible") entry.visible = g_variant_get_boolean(value) != FALSE;
    if (k == "enabled") entry.enabled = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
  }
  g_variant_unref(props);
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    entry.children.push_back(ParseLayout(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  return entry;
}

// What the test's own connection reads of the item and its menu.
class ItemReader {
 public:
  ItemReader(GDBusConnection* c, std::string name, std::string path)
      : c_(c), name_(std::move(name)), path_(std::move(path)) {}

  std::string Property(const char* property) const {
    GVariant* reply =
        g_dbus_connection_call_sync(c_, name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", kItemInterface, property),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      text = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  std::optional<MenuEntry> Layout() const {
    const std::string menu = Property("Menu");
    if (menu.empty()) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        c_, name_.c_str(), menu.c_str(), kMenuInterface, "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    MenuEntry root = ParseLayout(layout);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return root;
  }

  bool Click(int id) const {
    const std::string menu = Property("Menu");
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(c_, name_.c_str(), menu.c_str(), kMenuInterface, "Event",
                                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "menu event " << id << ": " << (error ? error->message : "no reply");
      if (error) g_error_free(error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  // A click whose reply is not awaited: the tray's Quit ends the process,
  // which may leave the bus before its reply is sent.
  bool ClickWithoutReply(int id) const {
    const std::string menu = Property("Menu");
    if (menu.empty()) return false;
    g_dbus_connection_call(c_, name_.c_str(), menu.c_str(), kMenuInterface, "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    return g_dbus_connection_flush_sync(c_, nullptr, nullptr) != FALSE;
  }

 private:
  GDBusConnection* c_;
  std::string name_;
  std::string path_;
};

const MenuEntry* FindEntry(const MenuEntry& root, std::string_view label) {
  for (const MenuEntry& e : root.children) {
    if (e.label == label) return &e;
  }
  return nullptr;
}

// "label" for each visible top-level entry, "-" for a visible separator.
std::vector<std::string> VisibleLabels(const MenuEntry& root) {
  std::vector<std::string> out;
  for (const MenuEntry& e : root.children) {
    if (!e.visible) continue;
    out.push_back(e.separator ? "-" : e.label);
  }
  return out;
}

class RecordingSource final : public TraySource {
 public:
  explicit RecordingSource(std::vector<app::TrayConnection> list) : list_(std::move(list)) {}
  std::vector<app::TrayConnection> TrayConnections() override {
    std::lock_guard lock(mu_);
    return list_;
  }
  app::TrayDisconnectResult DisconnectTrayConnection(const app::TrayConnection& c) override {
    std::lock_guard lock(mu_);
    disconnected_.push_back(c.ID);
    list_.clear();
    return {.stopped = true, .err = Ok()};
  }
  std::vector<std::int64_t> Disconnected() const {
    std::lock_guard lock(mu_);
    return disconnected_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<app::TrayConnection> list_;
  std::vector<std::int64_t> disconnected_;
};

TEST(AppIndicatorTrayTest, TheItemAndItsMenuReachTheSessionBus) {
  const std::optional<std::string> display = testing::xvfb::XvfbDisplay();
  if (!display) GTEST_SKIP() << testing::xvfb::XvfbProblem();
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir dir("lumora-tray-bus-");
  SessionBus bus(dir.path());
  ASSERT_TRUE(bus.Started());
  testing::test_support::ScopedEnv env;
  env.Set("DISPLAY", display->c_str());
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str());
  env.Set("NO_AT_BRIDGE", "1");
  env.Set("GDK_BACKEND", "x11");

  Watcher watcher(bus);
  ASSERT_TRUE(Eventually([&] { return watcher.Owned(); }, Scaled(10s))) << "the watcher did not get its name";

  const auto started = std::chrono::system_clock::now();
  RecordingSource source({
      app::TrayConnection{.ID = 5,
                          .Direction = "incoming",
                          .Kind = "webrtc",
                          .Peer = "alice",
                          .State = "Connected",
                          .StartedAt = started},
      app::TrayConnection{
          .ID = 6, .Direction = "incoming", .Kind = "vpn", .Peer = "bob", .State = "Connecting"},
      app::TrayConnection{
          .ID = 9, .Direction = "outgoing", .Kind = "vpn", .Peer = "plant_1", .State = "Connected"},
  });
  testing::fake_tray::RecordingOpener opener;
  std::stop_source stop;
  AppIndicatorPlatform platform("zk-lumora-runtime-test", dir.path());
  ASSERT_FALSE(platform.IconDirectory().empty());
  EXPECT_EQ(fs::status(platform.IconDirectory()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::atomic<int> exits{0};
  Tray tray(platform, opener, source, ServiceCommands{},
            TrayConfig{.applicationName = "ZK Lumora Runtime",
                       .webServerEnabled = false,
                       .exit =
                           [&] {
                             ++exits;
                             stop.request_stop();
                           },
                       .stop = stop.get_token(),
                       .refreshInterval = 50ms});

  // The checks run beside the loop, which holds this thread; whatever
  // happens they end it.
  std::jthread checker([&] {
    struct EndLoop {
      std::stop_source& s;
      ~EndLoop() { s.request_stop(); }
    } end{stop};
    const auto deadline = Scaled(20s);
    ASSERT_TRUE(Eventually([&] { return watcher.Item().has_value(); }, deadline)) << "no item registered";
    const auto [name, path] = *watcher.Item();
    GDBusConnection* connection = bus.Connect(deadline);
    ASSERT_NE(connection, nullptr);
    const ItemReader reader(connection, name, path);

    EXPECT_TRUE(Eventually([&] { return reader.Property("Title") == "ZK Lumora Runtime"; }, deadline));
    // The badge for 2 incoming and 1 outgoing, as a file the desktop reads.
    const std::string badge = icon::connectionBadgePNG(2, 1).value();
    EXPECT_TRUE(Eventually(
        [&] {
          const fs::path file =
              fs::path(reader.Property("IconThemePath")) / (reader.Property("IconName") + ".png");
          std::error_code ec;
          return fs::is_regular_file(file, ec) && testing::test_support::ReadFile(file) == badge;
        },
        deadline))
        << reader.Property("IconThemePath") << " " << reader.Property("IconName");

    std::optional<MenuEntry> menu;
    const std::vector<std::string> expected = {"ZK Lumora",
                                               "-",
                                               "3 native sessions",
                                               "Incoming connections (2)",
                                               "Outgoing connections (1)",
                                               "Disconnect all sessions",
                                               "-",
                                               "Install service",
                                               "-",
                                               "Quit"};
    EXPECT_TRUE(Eventually(
        [&] {
          menu = reader.Layout();
          return menu && VisibleLabels(*menu) == expected;
        },
        deadline))
        << (menu ? ::testing::PrintToString(VisibleLabels(*menu)) : "no layout");
    if (!menu) return;
    const MenuEntry* status = FindEntry(*menu, "3 native sessions");
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->enabled);
    const MenuEntry* incoming = FindEntry(*menu, "Incoming connections (2)");
    ASSERT_NE(incoming, nullptr);
    ASSERT_EQ(incoming->children.size(), 2u);
    EXPECT_EQ(incoming->children[0].label, "Disconnect Direct control - alice");
    EXPECT_EQ(incoming->children[1].label, "Disconnect VPN - bob (connecting)");
    EXPECT_TRUE(incoming->children[0].enabled);
    const MenuEntry* outgoing = FindEntry(*menu, "Outgoing connections (1)");
    ASSERT_NE(outgoing, nullptr);
    ASSERT_EQ(outgoing->children.size(), 1u);
    // Labels travel with mnemonics: the host shows a doubled underscore as
    // one, and a single one not at all.
    EXPECT_EQ(outgoing->children[0].label, "Disconnect VPN - plant__1");
    const MenuEntry* all = FindEntry(*menu, "Disconnect all sessions");
    ASSERT_NE(all, nullptr);
    EXPECT_TRUE(all->enabled);

    // A click over the bus reaches the tray: everything is disconnected and
    // the menu follows.
    ASSERT_TRUE(reader.Click(all->id));
    EXPECT_TRUE(Eventually([&] { return source.Disconnected().size() == 3; }, deadline));
    EXPECT_TRUE(Eventually(
        [&] {
          menu = reader.Layout();
          const MenuEntry* none = menu ? FindEntry(*menu, "No native connections") : nullptr;
          const MenuEntry* group = menu ? FindEntry(*menu, "Incoming connections (0)") : nullptr;
          return none != nullptr && group != nullptr && !group->enabled;
        },
        deadline));

    const MenuEntry* quit = menu ? FindEntry(*menu, "Quit") : nullptr;
    ASSERT_NE(quit, nullptr);
    ASSERT_TRUE(reader.ClickWithoutReply(quit->id));
    EXPECT_TRUE(Eventually([&] { return exits.load() == 1; }, deadline));
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  });

  const Status ran = RunTray(platform, tray, stop.get_token());
  checker.join();
  EXPECT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(tray.Done());
  EXPECT_EQ(exits.load(), 1);
  // Three icons were set (the plain one, the badge, the plain one again):
  // the desktop may still read the one before the current, older ones go.
  std::vector<std::string> files;
  for (const fs::directory_entry& e : fs::directory_iterator(platform.IconDirectory())) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"icon-2.png", "icon-3.png"}));
}

}  // namespace
}  // namespace lumora::entry::tray
