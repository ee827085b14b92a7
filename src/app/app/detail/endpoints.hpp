#pragma once

// The App's endpoint components and the adapters through which they reach
// the App (see App::Endpoints). Private to the App's sources.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/command/command.hpp"
#include "app/console_endpoint/console_endpoint.hpp"
#include "app/device_status/device_status.hpp"
#include "app/endpoint/endpoint.hpp"
#include "app/preferences_endpoint/preferences_endpoint.hpp"
#include "app/signaling_endpoint/signaling_endpoint.hpp"
#include "app/task_manager_routes/task_manager_routes.hpp"
#include "app/terminal_socket/terminal_socket.hpp"
#include "foundation/network_records/records.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app {

struct App::Endpoints {
  explicit Endpoints(App& app);
  Endpoints(const Endpoints&) = delete;
  Endpoints& operator=(const Endpoints&) = delete;

  // The App's tasks as its endpoint components see them.
  class EndpointTasks final : public endpoint::Tasks {
   public:
    explicit EndpointTasks(App& app) : app_(app) {}
    bool Start(std::function<void()> fn, Length length) override;
    std::shared_ptr<void> Hold() override;
    std::stop_token Context() const override;

   private:
    App& app_;
  };
  // What "/command" acts on.
  class CommandActions final : public command::Actions {
   public:
    explicit CommandActions(App& app) : app_(app) {}
    Status InstallService() override;
    Status UninstallService() override;
    Result<bool> RepairCertificates() override;
    std::function<void()> Restarter() override;
    bool HasHostScan() override;
    Status DiscoverDevices(const std::vector<std::string>& interfaceNames) override;
    void StopDiscoverDevices() override;
    bool HasNearRuntimeSearch() override;
    Status SearchNearRuntimes() override;
    void StopSearchNearRuntimes() override;

   private:
    App& app_;
  };
  // What "/preferences" changes beyond the preferences record. Lock order:
  // preferencesMu_, then secretKeyMu_ (taken only while the gateway lists
  // are written under the device's key).
  class PreferencesHost final : public preferences_endpoint::Host {
   public:
    explicit PreferencesHost(App& app) : app_(app) {}
    Status PutSecret(std::string_view name, std::string_view plaintext) override;
    bool WithDeviceKey(const std::function<bool(const std::string& key)>& write) override;
    std::vector<std::int64_t> HeldPorts() override;
    void SetUpdaterChannel(const std::string& channel) override;

   private:
    App& app_;
  };
  // What "/device" reads of the App.
  class DeviceSource final : public device_status::Source {
   public:
    explicit DeviceSource(App& app) : app_(app) {}
    device_status::Records Copy(
        std::map<std::string, foundation::network_records::NetworkInterface>& inventory,
        bool withVpnInterfaces) override;
    std::string Version() override;
    std::string Platform() override;
    device_status::UpdateView Updates() override;
    nlohmann::ordered_json VpnStatus() override;
    std::size_t ControlConnections() override;
    std::string SystemInfo() override;

   private:
    App& app_;
  };
  // What "/signaling" reaches of the App.
  class SignalingHost final : public signaling_endpoint::Host {
   public:
    explicit SignalingHost(App& app) : app_(app) {}
    signaling_endpoint::TunnelSettings Settings(bool withGateways) override;
    std::int64_t AddDirectSession(std::string_view peer, std::function<void()> close) override;
    void UpdateDirectSession(std::int64_t id, bool connected) override;
    void RemovePendingDirectSession(std::int64_t id) override;
    bool LocalBrowserAllowed(const webserver::http::Request& r) override;

   private:
    App& app_;
  };

  EndpointTasks tasks;
  CommandActions commandActions;
  PreferencesHost preferencesHost;
  DeviceSource deviceSource;
  SignalingHost signalingHost;

  terminal_socket::TerminalEndpoint terminal;
  command::CommandEndpoint command;
  preferences_endpoint::PreferencesEndpoint preferences;
  device_status::DeviceEndpoint device;
  signaling_endpoint::SignalingEndpoint signaling;
  console_endpoint::ConsoleEndpoint console;
  task_manager_routes::TaskManagerEndpoints taskManager;
};

}  // namespace lumora::app
