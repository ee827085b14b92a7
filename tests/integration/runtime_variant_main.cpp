// zk-lumora-runtime as the integration tests run it: the composition
// root's wiring, built with a test deployment (its cloud REST API at an address of
// the tests' private network namespace), and with small stand-ins for the
// components of later subsystems that take part in the shutdown sequence
// (the access control, the MQTT link and the discovery are the production
// ones, their close and shutdown steps logged; the MQTT broker is at the
// cloud's address).
// Each stand-in logs its shutdown step ("Test step: ..."), so that the tests
// can check the order from the output. With LUMORA_TEST_HANG_SHUTDOWN set to
// the name of a stand-in ("mqtt", "network-rules", "upload-retention",
// "discovery", "access-control"), that stand-in's shutdown step never
// returns, for the shutdown watchdog to end the process. With
// LUMORA_TEST_SERVICE_RECORD naming a file, the system service is a stand-in
// that appends each action it is asked for, with the effective user id that
// runs it ("install uid=0"), to that file. With
// LUMORA_TEST_VPN_DRIVER_HELPER_LIFETIME_MS set to a positive number, a
// privileged helper of scope "vpn-driver" ends after that many milliseconds
// instead of 300 s. With LUMORA_TEST_SERVICE_ROOT naming a directory and
// LUMORA_TEST_SYSTEMCTL a program, the service control and the supervisor
// write their units below that root and run that program as systemctl.
//
// Switches of the build itself (compile definitions), for the update tests:
// LUMORA_TEST_RELEASE_API_URL is the catalogue root the updater reads
// instead of the release server's, LUMORA_TEST_UPDATE_GUARD_SECONDS the
// post-restart guard's time limit instead of 120 s, and with
// LUMORA_TEST_NEVER_HEALTHY a runtime that came up after an update never
// marks it healthy (a bad release, for the guard to roll back).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app/app.hpp"
#include "app/app/ports.hpp"
#include "entry/dispatch/dispatch.hpp"
#include "entry/runtime_body/runtime_body.hpp"
#include "entry/service/service.hpp"
#include "foundation/logger/logger.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "privileged/operations/service_manager.hpp"

namespace {

using lumora::Ok;
using lumora::Status;

void LogStep(std::string_view step) {
  lumora::foundation::logger::Info(std::string("Test step: ") + std::string(step));
}

// Logs the step; when `component` is the one asked to hang, blocks for good.
void ShutdownStep(std::string_view component, std::string_view step) {
  LogStep(step);
  const char* hang = std::getenv("LUMORA_TEST_HANG_SHUTDOWN");
  if (hang == nullptr || component != hang) return;
  LogStep(std::string(component) + " hangs");
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return false; });
}

// The production MQTT link, with its shutdown logged as a shutdown step.
class StandInMqtt final : public lumora::app::MqttLink {
 public:
  explicit StandInMqtt(std::shared_ptr<lumora::app::MqttLink> real) : real_(std::move(real)) {}
  void Run(lumora::app::App& app, std::stop_token ctx) override {
    if (real_) {
      real_->Run(app, ctx);
      return;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, ctx, [] { return false; });
  }
  void Shutdown() override {
    ShutdownStep("mqtt", "mqtt shutdown");
    if (real_) real_->Shutdown();
  }

 private:
  std::shared_ptr<lumora::app::MqttLink> real_;
};

class StandInNetworkRules final : public lumora::app::NetworkRules {
 public:
  lumora::Result<lumora::app::NtpState> GetNtpState() override {
    return lumora::Fail("the test build has no time service");
  }
  Status InitNtp(const std::string&, const std::vector<std::string>&, std::optional<bool>) override {
    return lumora::Fail("the test build has no time service");
  }
  Status ReplaceOneToOneNatRules(const std::string&) override { return Ok(); }
  Status InitPortForwarding() override { return Ok(); }
  Status InitGatewayRoutes() override { return Ok(); }
  Status InitApn() override { return Ok(); }
  Status InitDhcpServer() override { return Ok(); }
  void ScheduleOneToOneNatReconciliation(std::string /*reason*/, std::chrono::seconds /*limit*/) override {}
  void CancelOneToOneNatReconciliation() override {
    ShutdownStep("network-rules", "1:1 NAT reconciliation cancelled");
  }
  void ResetPortForwarding() override { ShutdownStep("network-rules", "port forwarding reset"); }
  void ResetOneToOneNat() override { ShutdownStep("network-rules", "1:1 NAT reset"); }
  void ResetGatewayRoutes() override { ShutdownStep("network-rules", "gateway routes reset"); }
};

class StandInUploadRetention final : public lumora::app::UploadRetention {
 public:
  void Start(const std::string& /*dataPath*/, std::stop_token /*ctx*/) override {}
  void Stop() override { ShutdownStep("upload-retention", "upload retention stop"); }
};

// The production discovery, with its two shutdown steps logged.
class StandInDiscovery final : public lumora::app::Discovery {
 public:
  explicit StandInDiscovery(std::shared_ptr<lumora::app::Discovery> real) : real_(std::move(real)) {}
  void Start() override {
    if (real_) real_->Start();
  }
  void Stop() override {
    ShutdownStep("discovery", "discovery stop");
    if (real_) real_->Stop();
  }
  Status SearchNearRuntimes() override {
    return real_ ? real_->SearchNearRuntimes() : lumora::Fail("the test build has no near-runtime search");
  }
  void StopSearch() override {
    ShutdownStep("discovery", "near-runtime search stop");
    if (real_) real_->StopSearch();
  }
  std::optional<lumora::app::NearRuntimeTable> NearRuntimes() override {
    return real_ ? real_->NearRuntimes() : std::nullopt;
  }
  bool Searching() override { return real_ && real_->Searching(); }

 private:
  std::shared_ptr<lumora::app::Discovery> real_;
};

// The production access control, with its close logged as a shutdown step.
class StandInAccessControl final : public lumora::app::AccessControl {
 public:
  explicit StandInAccessControl(std::shared_ptr<lumora::app::AccessControl> real) : real_(std::move(real)) {}
  bool HasStore() override { return real_->HasStore(); }
  bool FailedClosed() override { return real_->FailedClosed(); }
  Status ResetLocalAdminFromLumoraOwner(const std::string& password) override {
    return real_->ResetLocalAdminFromLumoraOwner(password);
  }
  Status Close() override {
    ShutdownStep("access-control", "access control close");
    return real_->Close();
  }
  std::shared_ptr<const lumora::app::routes::Wrappers> Wrappers() override { return real_->Wrappers(); }
  std::map<std::string, lumora::webserver::http::Handler, std::less<>> Handlers() override {
    return real_->Handlers();
  }
  Status UpgradeWebSocket(lumora::webserver::http::ResponseWriter& w, lumora::webserver::http::Request& r,
                          lumora::webserver::websocket::OriginCheck checkOrigin,
                          lumora::webserver::websocket::ConnectionCallback onConnection) override {
    return real_->UpgradeWebSocket(w, r, std::move(checkOrigin), std::move(onConnection));
  }
  lumora::webserver::handler_pattern::AccessGate& Gate() override { return real_->Gate(); }
  bool RequestAllowed(const lumora::webserver::http::Request& r, std::string_view capability) override {
    return real_->RequestAllowed(r, capability);
  }
  bool RequireCapabilities(lumora::webserver::http::ResponseWriter& w,
                           const lumora::webserver::http::Request& r,
                           const std::vector<std::string>& capabilities) override {
    return real_->RequireCapabilities(w, r, capabilities);
  }
  void AuditRequest(const lumora::webserver::http::Request& r, std::string_view action,
                    std::string_view resource, std::string_view result, std::string_view reason) override {
    real_->AuditRequest(r, action, resource, result, reason);
  }
  Status RecordAudit(std::string_view actorUsername, std::string_view action, std::string_view resource,
                     std::string_view result, const nlohmann::json& metadata) override {
    return real_->RecordAudit(actorUsername, action, resource, result, metadata);
  }
  Status PutSecret(std::string_view name, std::string_view plaintext) override {
    return real_->PutSecret(name, plaintext);
  }
  Status ConfigureInitialPolicies(bool protectedAccess) override {
    return real_->ConfigureInitialPolicies(protectedAccess);
  }
  Status SetAdministratorPassword(const lumora::webserver::http::Request& r,
                                  std::string_view password) override {
    return real_->SetAdministratorPassword(r, password);
  }
  bool InitialCredentialsActive() override { return real_->InitialCredentialsActive(); }
  std::map<std::string, bool> LocalTunnelCapabilities(const lumora::webserver::http::Request& r) override {
    return real_->LocalTunnelCapabilities(r);
  }
  std::function<void()> WatchLocalSession(const lumora::webserver::http::Request& r,
                                          std::function<void()> close) override {
    return real_->WatchLocalSession(r, std::move(close));
  }

 private:
  std::shared_ptr<lumora::app::AccessControl> real_;
};

// The system service as a record of the actions asked for.
class RecordingServiceManager final : public lumora::privileged::operations::ServiceManager {
 public:
  explicit RecordingServiceManager(std::string path) : path_(std::move(path)) {}
  Status Install() override { return Record("install"); }
  Status Uninstall() override { return Record("uninstall"); }
  Status Start() override { return Record("start"); }
  Status Stop() override { return Record("stop"); }

 private:
  Status Record(std::string_view action) {
    const std::string line = std::string(action) + " uid=" + std::to_string(::geteuid()) + "\n";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return lumora::Fail("unable to open the service record " + path_);
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) return lumora::Fail("unable to write the service record " + path_);
    return Ok();
  }
  std::string path_;
};

void AddStandIns(lumora::app::Components& core) {
  core.mqtt = std::make_shared<StandInMqtt>(core.mqtt);
  core.networkRules = std::make_shared<StandInNetworkRules>();
  core.uploadRetention = std::make_shared<StandInUploadRetention>();
  core.discovery = [real = core.discovery](const lumora::app::DiscoveryConfig& config) {
    return std::make_shared<StandInDiscovery>(real ? real(config) : nullptr);
  };
  if (auto real = core.accessControl) {
    core.accessControl = [real](const lumora::app::AccessControlConfig& config) {
      return std::make_shared<StandInAccessControl>(real(config));
    };
  }
}

}  // namespace

int main(int argc, char** argv) {
  lumora::app::composition::Extras extras;
  extras.AddCoreComponents = AddStandIns;
#ifdef LUMORA_TEST_RELEASE_API_URL
  extras.updates.apiURL = LUMORA_TEST_RELEASE_API_URL;
#endif
#ifdef LUMORA_TEST_UPDATE_GUARD_SECONDS
  extras.updates.guardTimeoutSeconds = LUMORA_TEST_UPDATE_GUARD_SECONDS;
#endif
#ifdef LUMORA_TEST_NEVER_HEALTHY
  extras.MarkPostRestartUpdateHealthy = [](const std::string&, const std::string& version) {
    LogStep("version " + version + " does not mark the update healthy");
    return Ok();
  };
#endif
  if (const char* record = std::getenv("LUMORA_TEST_SERVICE_RECORD"); record != nullptr && *record != '\0') {
    extras.serviceManager = std::make_shared<RecordingServiceManager>(record);
  }
  lumora::entry::dispatch::StartupConfig startup;
  if (const char* ms = std::getenv("LUMORA_TEST_VPN_DRIVER_HELPER_LIFETIME_MS"); ms != nullptr) {
    char* end = nullptr;
    const long long value = std::strtoll(ms, &end, 10);
    if (end != ms && *end == '\0' && value > 0) {
      startup.limits.vpnDriverHelperLifetime = std::chrono::milliseconds(value);
    }
  }
  lumora::entry::service::ServiceHooks service;
  const char* serviceRoot = std::getenv("LUMORA_TEST_SERVICE_ROOT");
  const char* systemctl = std::getenv("LUMORA_TEST_SYSTEMCTL");
  if (serviceRoot != nullptr && *serviceRoot != '\0' && systemctl != nullptr && *systemctl != '\0') {
    service.manager = lumora::platform::service_manager::NewSystemdServiceManager(
        {"/etc/systemd/system", systemctl, serviceRoot});
  }
  return lumora::entry::dispatch::Main(
      argc, argv, lumora::entry::runtime_body::Hooks(std::move(extras), std::move(service)), startup);
}
