#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app/tray_connection.hpp"
#include "entry/tray/tray_platform.hpp"
#include "foundation/base/result.hpp"
#include "foundation/bounded_queue/bounded_queue.hpp"

// The tray icon of a runtime with a graphical session: a badge with the
// number of native sessions, and a menu that opens the cloud service's and
// the local web interface, lists the sessions by direction with one
// disconnect entry each, disconnects all of them, installs or removes the
// system service and quits the runtime.
//
// Threads: the platform's loop holds the main thread; the ready handler
// runs on a thread of its own beside it and owns every piece of tray state.
// The opener, service and disconnect tasks run on threads of their own and
// reach the handler only through its result queues. Every thread is joined
// when the Tray is destroyed.
namespace lumora::entry::tray {

inline constexpr std::string_view kBrandItem = "ZK Lumora";
inline constexpr std::string_view kSettingsItem = "Settings";
inline constexpr std::string_view kStatusTooltip = "Native VPN and direct control sessions";
inline constexpr std::string_view kIncomingGroup = "Incoming connections ({})";
inline constexpr std::string_view kIncomingGroupTooltip = "Remote connections to this device";
inline constexpr std::string_view kOutgoingGroup = "Outgoing connections ({})";
inline constexpr std::string_view kOutgoingGroupTooltip = "This runtime's connections to remote devices";
inline constexpr std::string_view kDisconnectAllItem = "Disconnect all sessions";
inline constexpr std::string_view kDisconnectAllTooltip =
    "Stop current sessions without quitting the runtime";
inline constexpr std::string_view kInstallServiceItem = "Install service";
inline constexpr std::string_view kUninstallServiceItem = "Uninstall service";
inline constexpr std::string_view kQuitItem = "Quit";

inline constexpr std::string_view kStatusNone = "No native connections";
inline constexpr std::string_view kStatusSessions = "{} native sessions";
inline constexpr std::string_view kStatusDisconnecting = "Disconnecting...";
inline constexpr std::string_view kStatusDisconnected = "Session disconnected";
inline constexpr std::string_view kStatusNoLongerActive = "Session is no longer active";
inline constexpr std::string_view kStatusDisconnectFailed = "Disconnect failed - open Settings";
inline constexpr std::string_view kCountsTooltip = "{} - {} incoming, {} outgoing";

inline constexpr std::string_view kTitleFormat = "Disconnect {} - {}";
inline constexpr std::string_view kKindDirectControl = "Direct control";
inline constexpr std::string_view kKindVpn = "VPN";
inline constexpr std::string_view kConnectingSuffix = " (connecting)";
inline constexpr std::string_view kTooltipFormat = "{} - {} - session #{}";

inline constexpr std::string_view kServiceActionInstall = "install";
inline constexpr std::string_view kServiceActionUninstall = "uninstall";
inline constexpr std::string_view kServiceActionStop = "stop";
inline constexpr std::string_view kPrivilegedStopUnavailable =
    "Privileged service stop unavailable, falling back to local stop: {}";
inline constexpr std::string_view kPrivilegedInstallUnavailable =
    "Privileged service install unavailable, falling back to local install: {}";
inline constexpr std::string_view kPrivilegedUninstallUnavailable =
    "Privileged service uninstall unavailable, falling back to local uninstall: {}";
inline constexpr std::string_view kUnableToDisconnect = "Unable to disconnect a native tray session";
inline constexpr std::string_view kUninstalled = "OK";

// How often the session list is read.
inline constexpr std::chrono::milliseconds kRefreshInterval{1000};

// The native sessions the tray lists, and their disconnect.
class TraySource {
 public:
  virtual ~TraySource() = default;
  // The current list, sorted (incoming before outgoing).
  virtual std::vector<app::TrayConnection> TrayConnections() = 0;
  // Ends the listed session, when it is still the same one.
  virtual app::TrayDisconnectResult DisconnectTrayConnection(const app::TrayConnection& connection) = 0;
};

// The two ways to control the system service: the privileged RPC's
// service command ("install", "uninstall", "stop"), and the service
// manager in this process as the fallback.
struct ServiceCommands {
  std::function<Status(std::string_view action)> privileged;
  std::function<Status()> install;    // install, then start
  std::function<Status()> uninstall;  // uninstall, then stop
  std::function<Status()> stop;
};

struct TrayConfig {
  std::string applicationName;
  std::string applicationDescription;
  // The cloud service's web interface.
  std::string cloudWebAddress;
  // Read once when the menu is built: without the web server there is no
  // "Settings".
  bool webServerEnabled = true;
  // The main web server's local address, read at each click.
  std::function<std::string()> localUIURL;
  // Whether this process runs from the system service.
  bool fromService = false;
  std::function<bool()> serviceInstalled;
  std::function<void(bool)> setServiceInstalled;
  // Closes the process's stop signal.
  std::function<void()> exit;
  // The stop signal: the handler ends once it is stopped.
  std::stop_token stop;
  std::chrono::milliseconds refreshInterval = kRefreshInterval;
};

// One slot of a session group: the item, and the session it shows (an ID
// of 0 when the slot is unused).
struct traySessionMenu {
  ItemId item = 0;
  app::TrayConnection connection;
};

struct trayServiceResult {
  bool Install = false;  // an installation, else a removal
  Status Err;
};

struct trayDisconnectResult {
  int stopped = 0;  // how many sessions ended
  Status err;       // every error of the run, joined
};

// "Disconnect <kind> - <peer>", with " (connecting)" until connected.
std::string trayConnectionTitle(const app::TrayConnection& connection);
// "<peer> - <state> - session #<id>", then " - HH:MM" (local time) of the
// start when it is set.
std::string trayConnectionTooltip(const app::TrayConnection& connection);
// The entries whose direction is "incoming", respectively "outgoing".
std::pair<int, int> trayConnectionCounts(const std::vector<app::TrayConnection>& connections);

class Tray {
 public:
  // The platform, opener and source outlive the tray.
  Tray(TrayPlatform& platform, UrlOpener& opener, TraySource& source, ServiceCommands service,
       TrayConfig config);
  // Ends the handler when it still runs, then joins it and every task.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The platform's ready handler: builds the menu and starts the handler's
  // event loop on its own thread; returns at once. Called once.
  void onReady();
  // Asks a running handler to end.
  void End();
  // Waits until the handler has ended (at once when it never started).
  void WaitDone() const;
  bool Done() const;

 private:
  void Handler(std::stop_token stop);
  void BuildMenu();
  // True when the handler ends.
  bool HandleClick(ItemId item);
  bool HandleServiceResult(const trayServiceResult& result);
  void HandleDisconnectResult(const trayDisconnectResult& result);
  void Quit();
  void RunServiceCommand(bool install);
  void Open(std::string url);

  void refresh();
  void updateGroup(ItemId group, std::vector<traySessionMenu>& slots,
                   const std::vector<app::TrayConnection>& part);
  void disconnect(std::vector<app::TrayConnection> connections);
  void toggleServiceMenuItem();
  void SetEnabled(ItemId item, bool enabled);
  void SetStatus(std::string_view text);
  void StartTask(std::function<void()> task);
  void PruneTasks();
  void Wake();

  TrayPlatform& platform_;
  UrlOpener& opener_;
  TraySource& source_;
  const ServiceCommands service_;
  const TrayConfig config_;

  // Items, set by BuildMenu.
  ItemId brand_ = 0;
  ItemId settings_ = 0;
  ItemId status_ = 0;
  ItemId incoming_ = 0;
  ItemId outgoing_ = 0;
  ItemId disconnectAll_ = 0;
  ItemId mInstallService_ = 0;
  ItemId mUninstallService_ = 0;
  ItemId quit_ = 0;

  // The handler's own state.
  std::vector<app::TrayConnection> latest_;
  std::vector<traySessionMenu> incomingSlots_;
  std::vector<traySessionMenu> outgoingSlots_;
  int lastIncoming_ = -1;
  int lastOutgoing_ = -1;
  bool busy_ = false;
  bool lastDisconnectError_ = false;
  std::string lastStatus_{kStatusNone};

  // Filled by the click handlers and the tasks; closed when the handler
  // ends, so that a late result is dropped. `wake_` holds at most one mark
  // that something was queued.
  foundation::bounded_queue::BoundedQueue<ItemId> clicks_{32};
  foundation::bounded_queue::BoundedQueue<trayServiceResult> serviceResults_{2};
  foundation::bounded_queue::BoundedQueue<trayDisconnectResult> disconnectResults_{1};
  foundation::bounded_queue::BoundedQueue<char> wake_{1};

  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::vector<Task> tasks_;  // the handler's; joined by ~Tray

  mutable std::mutex doneMu_;
  mutable std::condition_variable doneCv_;
  bool started_ = false;
  bool done_ = false;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  std::jthread handler_;
};

// Runs the platform's loop on this thread with the tray's ready handler
// until the loop quits; the loop is asked to quit once `stop` is stopped.
// Then the handler is ended and waited for.
Status RunTray(TrayPlatform& platform, Tray& tray, std::stop_token stop);

}  // namespace lumora::entry::tray
