#include "entry/tray/tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "entry/icon/icon.hpp"
#include "foundation/logger/logger.hpp"

namespace lumora::entry::tray {
namespace {

constexpr std::string_view kErrNoPrivilegedRpc = "the privileged RPC is not available in this process";

std::string Format(std::string_view format, auto&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<decltype(args)>(args)...);
}

}  // namespace

std::string trayConnectionTitle(const app::TrayConnection& connection) {
  const bool direct = connection.Kind == app::kTrayKindWebrtc || connection.Kind == app::kTrayKindWebrtcLocal;
  std::string title = Format(kTitleFormat, direct ? kKindDirectControl : kKindVpn, connection.Peer);
  if (connection.State != app::kTrayStateConnected) title += kConnectingSuffix;
  return title;
}

std::string trayConnectionTooltip(const app::TrayConnection& connection) {
  std::string tooltip = Format(kTooltipFormat, connection.Peer, connection.State, connection.ID);
  if (connection.StartedAt != std::chrono::system_clock::time_point{}) {
    const std::time_t t = std::chrono::system_clock::to_time_t(connection.StartedAt);
    std::tm local{};
    ::localtime_r(&t, &local);
    tooltip += fmt::format(" - {:02}:{:02}", local.tm_hour, local.tm_min);
  }
  return tooltip;
}

std::pair<int, int> trayConnectionCounts(const std::vector<app::TrayConnection>& connections) {
  std::pair<int, int> counts{0, 0};
  for (const app::TrayConnection& c : connections) {
    if (c.Direction == app::kTrayDirectionIncoming) ++counts.first;
    if (c.Direction == app::kTrayDirectionOutgoing) ++counts.second;
  }
  return counts;
}

Tray::Tray(TrayPlatform& platform, UrlOpener& opener, TraySource& source, ServiceCommands service,
           TrayConfig config)
    : platform_(platform),
      opener_(opener),
      source_(source),
      service_(std::move(service)),
      config_(std::move(config)) {}

Tray::~Tray() {
  onStop_.reset();
  End();
  if (handler_.joinable()) handler_.join();
  // The tasks end on their own; a late result finds its queue closed.
  tasks_.clear();
}

void Tray::onReady() {
  {
    std::lock_guard lock(doneMu_);
    if (started_) return;
    started_ = true;
  }
  handler_ = std::jthread([this](std::stop_token stop) { Handler(std::move(stop)); });
  // Runs at once when the stop signal is already closed.
  onStop_.emplace(config_.stop, [this] { End(); });
}

void Tray::End() {
  handler_.request_stop();
  Wake();
}

void Tray::WaitDone() const {
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [this] { return !started_ || done_; });
}

bool Tray::Done() const {
  std::lock_guard lock(doneMu_);
  return done_;
}

void Tray::Wake() { (void)wake_.TryPush('\0'); }

void Tray::Handler(std::stop_token stop) {
  BuildMenu();
  using Clock = std::chrono::steady_clock;
  const auto interval = std::max(config_.refreshInterval, std::chrono::milliseconds(1));
  Clock::time_point next = Clock::now() + interval;
  for (;;) {
    PruneTasks();
    if (stop.stop_requested()) break;
    if (auto item = clicks_.TryPop()) {
      if (HandleClick(*item)) break;
      continue;
    }
    if (auto result = serviceResults_.TryPop()) {
      if (HandleServiceResult(*result)) break;
      continue;
    }
    if (auto result = disconnectResults_.TryPop()) {
      HandleDisconnectResult(*result);
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now >= next) {
      refresh();
      next += interval;
      if (next <= now) next = now + interval;
      continue;
    }
    (void)wake_.Pop(stop, next - now);
  }
  clicks_.Close();
  serviceResults_.Close();
  disconnectResults_.Close();
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

void Tray::BuildMenu() {
  platform_.SetTemplateIcon(icon::Data());
  platform_.SetTitle(config_.applicationName);
  platform_.SetTooltip(config_.applicationDescription);

  auto clickable = [this](std::string_view title, std::string_view tooltip) {
    const ItemId item = platform_.AddMenuItem(title, tooltip);
    platform_.OnClicked(item, [this, item] {
      if (clicks_.TryPush(item)) Wake();
    });
    return item;
  };

  brand_ = clickable(kBrandItem, kBrandItem);
  settings_ = clickable(kSettingsItem, kSettingsItem);
  if (!config_.webServerEnabled) platform_.Hide(settings_);
  platform_.AddSeparator();

  // The status line is a label: disabled for good.
  status_ = platform_.AddMenuItem(kStatusNone, kStatusTooltip);
  platform_.Disable(status_);
  incoming_ = platform_.AddMenuItem(Format(kIncomingGroup, 0), kIncomingGroupTooltip);
  outgoing_ = platform_.AddMenuItem(Format(kOutgoingGroup, 0), kOutgoingGroupTooltip);
  disconnectAll_ = clickable(kDisconnectAllItem, kDisconnectAllTooltip);

  refresh();

  platform_.AddSeparator();
  mInstallService_ = clickable(kInstallServiceItem, kInstallServiceItem);
  mUninstallService_ = clickable(kUninstallServiceItem, kUninstallServiceItem);
  toggleServiceMenuItem();
  platform_.AddSeparator();
  quit_ = clickable(kQuitItem, kQuitItem);
}

bool Tray::HandleClick(ItemId item) {
  if (item == brand_) {
    Open(config_.cloudWebAddress);
  } else if (item == settings_) {
    Open(config_.localUIURL ? config_.localUIURL() : std::string());
  } else if (item == quit_) {
    Quit();
    return true;
  } else if (item == mInstallService_) {
    SetEnabled(mInstallService_, false);
    RunServiceCommand(true);
  } else if (item == mUninstallService_) {
    SetEnabled(mUninstallService_, false);
    RunServiceCommand(false);
  } else if (item == disconnectAll_) {
    disconnect(latest_);
  } else {
    for (const auto* slots : {&incomingSlots_, &outgoingSlots_}) {
      for (const traySessionMenu& slot : *slots) {
        if (slot.item == item && slot.connection.ID != 0) {
          disconnect({slot.connection});
          return false;
        }
      }
    }
  }
  return false;
}

void Tray::Quit() {
  // Stopping the service first keeps its supervisor from starting the
  // agent again.
  if (config_.fromService) {
    Status st = service_.privileged ? service_.privileged(kServiceActionStop)
                                    : Fail(std::string(kErrNoPrivilegedRpc));
    if (!st) {
      foundation::logger::Infof(kPrivilegedStopUnavailable, st.error().message());
      if (Status local = service_.stop ? service_.stop() : Fail(std::string(kErrNoPrivilegedRpc)); !local) {
        foundation::logger::Error(local.error());
      }
    }
  }
  if (config_.exit) config_.exit();
}

void Tray::RunServiceCommand(bool install) {
  StartTask([this, install] {
    const std::string_view action = install ? kServiceActionInstall : kServiceActionUninstall;
    Status st = service_.privileged ? service_.privileged(action) : Fail(std::string(kErrNoPrivilegedRpc));
    if (!st) {
      if (install) {
        foundation::logger::Infof(kPrivilegedInstallUnavailable, st.error().message());
      } else {
        foundation::logger::Infof(kPrivilegedUninstallUnavailable, st.error().message());
      }
      const std::function<Status()>& local = install ? service_.install : service_.uninstall;
      st = local ? local() : std::move(st);
    }
    if (serviceResults_.TryPush(trayServiceResult{.Install = install, .Err = std::move(st)})) Wake();
  });
}

bool Tray::HandleServiceResult(const trayServiceResult& result) {
  if (result.Install) {
    SetEnabled(mInstallService_, true);
    if (result.Err) {
      // The service's own agent takes over once this process has gone.
      if (config_.exit) config_.exit();
      return true;
    }
    foundation::logger::Error(result.Err.error());
    return false;
  }
  SetEnabled(mUninstallService_, true);
  if (!result.Err) {
    foundation::logger::Error(result.Err.error());
    return false;
  }
  if (config_.setServiceInstalled) config_.setServiceInstalled(false);
  foundation::logger::Info(kUninstalled);
  toggleServiceMenuItem();
  return false;
}

void Tray::Open(std::string url) {
  StartTask([this, url = std::move(url)] {
    if (Status st = opener_.Open(url); !st) foundation::logger::Error(st.error());
  });
}

void Tray::toggleServiceMenuItem() {
  const bool installed = config_.serviceInstalled && config_.serviceInstalled();
  if (installed) {
    platform_.Hide(mInstallService_);
    platform_.Show(mUninstallService_);
  } else {
    platform_.Show(mInstallService_);
    platform_.Hide(mUninstallService_);
  }
}

void Tray::refresh() {
  latest_ = source_.TrayConnections();
  const auto [in, out] = trayConnectionCounts(latest_);
  if (in != lastIncoming_ || out != lastOutgoing_) {
    // A badge that cannot be drawn leaves the icon as it was.
    if (auto png = icon::WithConnections(in, out)) {
      if (in + out > 0) {
        platform_.SetIcon(*png);
      } else {
        platform_.SetTemplateIcon(*png);
      }
    }
    platform_.SetTooltip(Format(kCountsTooltip, config_.applicationName, in, out));
    platform_.SetItemTitle(incoming_, Format(kIncomingGroup, in));
    platform_.SetItemTitle(outgoing_, Format(kOutgoingGroup, out));
    lastIncoming_ = in;
    lastOutgoing_ = out;
  }

  std::vector<app::TrayConnection> incomingPart;
  std::vector<app::TrayConnection> outgoingPart;
  for (const app::TrayConnection& c : latest_) {
    (c.Direction == app::kTrayDirectionIncoming ? incomingPart : outgoingPart).push_back(c);
  }
  updateGroup(incoming_, incomingSlots_, incomingPart);
  updateGroup(outgoing_, outgoingSlots_, outgoingPart);

  SetEnabled(disconnectAll_, !busy_ && !latest_.empty());
  if (!busy_ && !lastDisconnectError_) {
    SetStatus(latest_.empty() ? std::string(kStatusNone) : Format(kStatusSessions, latest_.size()));
  }
}

void Tray::updateGroup(ItemId group, std::vector<traySessionMenu>& slots,
                       const std::vector<app::TrayConnection>& part) {
  // Slots are never removed: an unused one is hidden until it is needed.
  while (slots.size() < part.size()) {
    const ItemId item = platform_.AddSubMenuItem(group, "", "");
    platform_.OnClicked(item, [this, item] {
      if (clicks_.TryPush(item)) Wake();
    });
    slots.push_back(traySessionMenu{.item = item, .connection = {}});
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    traySessionMenu& slot = slots[i];
    if (i < part.size()) {
      if (slot.connection != part[i]) {
        platform_.SetItemTitle(slot.item, trayConnectionTitle(part[i]));
        platform_.SetItemTooltip(slot.item, trayConnectionTooltip(part[i]));
        if (slot.connection.ID == 0) platform_.Show(slot.item);
        slot.connection = part[i];
      }
      SetEnabled(slot.item, !busy_);
    } else if (slot.connection.ID != 0) {
      SetEnabled(slot.item, false);
      platform_.Hide(slot.item);
      slot.connection = {};
    }
  }
  SetEnabled(group, !part.empty());
}

void Tray::disconnect(std::vector<app::TrayConnection> connections) {
  if (busy_ || connections.empty()) return;
  busy_ = true;
  lastDisconnectError_ = false;
  SetStatus(kStatusDisconnecting);
  refresh();
  StartTask([this, connections = std::move(connections)] {
    trayDisconnectResult result;
    std::string errors;
    for (const app::TrayConnection& c : connections) {
      app::TrayDisconnectResult one = source_.DisconnectTrayConnection(c);
      if (one.stopped) ++result.stopped;
      if (!one.err) {
        if (!errors.empty()) errors += '\n';
        errors += one.err.error().message();
      }
    }
    if (!errors.empty()) result.err = Fail(std::move(errors));
    // Dropped once the handler has ended.
    if (disconnectResults_.TryPush(std::move(result))) Wake();
  });
}

void Tray::HandleDisconnectResult(const trayDisconnectResult& result) {
  busy_ = false;
  refresh();
  if (!result.err) {
    lastDisconnectError_ = true;
    SetStatus(kStatusDisconnectFailed);
    foundation::logger::Error(kUnableToDisconnect, result.err.error());
    return;
  }
  SetStatus(result.stopped == 0 ? kStatusNoLongerActive : kStatusDisconnected);
}

void Tray::SetEnabled(ItemId item, bool enabled) {
  if (platform_.Disabled(item) != enabled) return;
  if (enabled) {
    platform_.Enable(item);
  } else {
    platform_.Disable(item);
  }
}

void Tray::SetStatus(std::string_view text) {
  if (text == lastStatus_) return;
  platform_.SetItemTitle(status_, text);
  lastStatus_ = std::string(text);
}

void Tray::StartTask(std::function<void()> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([task = std::move(task), finished] {
    task();
    finished->store(true, std::memory_order_release);
  });
  tasks_.push_back(Task{std::move(finished), std::move(thread)});
}

void Tray::PruneTasks() {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load(std::memory_order_acquire)) return false;
    t.thread.join();
    return true;
  });
}

Status RunTray(TrayPlatform& platform, Tray& tray, std::stop_token stop) {
  const std::stop_callback quit(stop, [&platform] { platform.Quit(); });
  Status st = platform.Run([&tray] { tray.onReady(); });
  tray.End();
  tray.WaitDone();
  return st;
}

}  // namespace lumora::entry::tray
