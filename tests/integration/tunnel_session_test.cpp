// A cloud-requested remote session from end to end: the core's poller gets a
// "webrtc" connection request from the test cloud, starts a tunnel through
// the real session manager, and headless Chromium joins it through the test
// signalling service. Runs in a private network namespace (needs root) and
// needs the system Chromium; otherwise it is skipped.

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/host_scan/host_scan.hpp"
#include "foundation/device/device.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/reverse_dns/reverse_dns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/stand_ins/mount_namespace.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/tunnel_connection/features.hpp"

namespace lumora {
namespace {

using ::testing::ElementsAre;
using json = nlohmann::json;
using testing::test_cloud::RecordedRequest;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

// What the tunnel's handlers saw, in order.
class HandlerLog {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool WaitForSize(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return entries_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class Recorder final : public tunnel::tunnel_connection::ControlHandler {
 public:
  Recorder(std::string name, HandlerLog& log) : name_(std::move(name)), log_(log) {}
  void HandleControl(const tunnel::tunnel_connection::Data& envelope, std::string_view) override {
    log_.Add(name_ + ":" + envelope.type);
  }

 private:
  std::string name_;
  HandlerLog& log_;
};

class TerminalRecorder final : public tunnel::tunnel_connection::TerminalHandler {
 public:
  explicit TerminalRecorder(HandlerLog& log) : recorder_("terminal", log) {}
  void HandleControl(const tunnel::tunnel_connection::Data& e, std::string_view raw) override {
    recorder_.HandleControl(e, raw);
  }
  void Stop() override {}

 private:
  Recorder recorder_;
};

// Recording control handlers in the seven slots that take control messages
// (the gateway and remote-desktop slots need more than a message handler;
// they stay empty here except for their messages).
class GatewayRecorder final : public tunnel::tunnel_connection::GatewayHandler {
 public:
  GatewayRecorder(std::string name, HandlerLog& log) : recorder_(std::move(name), log) {}
  void HandleControl(const tunnel::tunnel_connection::Data& e, std::string_view raw) override {
    recorder_.HandleControl(e, raw);
  }
  void Stop() override {}

 private:
  Recorder recorder_;
};

class RemoteDesktopRecorder final : public tunnel::tunnel_connection::RemoteDesktopHandler {
 public:
  explicit RemoteDesktopRecorder(HandlerLog& log) : recorder_("remote-desktop", log) {}
  void HandleControl(const tunnel::tunnel_connection::Data& e, std::string_view raw) override {
    recorder_.HandleControl(e, raw);
  }
  void Initialize() override {}
  void AttachCursorChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>&) override {}
  void DataChannelState(std::string_view, bool) override {}
  void Stop() override {}

 private:
  Recorder recorder_;
};

class FileTransferRecorder final : public tunnel::tunnel_connection::FileTransferHandler {
 public:
  explicit FileTransferRecorder(HandlerLog& log) : recorder_("file-transfer", log), log_(log) {}
  void HandleControl(const tunnel::tunnel_connection::Data& e, std::string_view raw) override {
    recorder_.HandleControl(e, raw);
  }
  void AttachChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>&) override {
    log_.Add("attached");
  }

 private:
  Recorder recorder_;
  HandlerLog& log_;
};

tunnel::tunnel_connection::Features RecordingFeatures(HandlerLog& log) {
  tunnel::tunnel_connection::Features f;
  f.VncGateways = [&log](auto&) { return std::make_shared<GatewayRecorder>("vnc", log); };
  f.RdpGateways = [&log](auto&) { return std::make_shared<GatewayRecorder>("rdp", log); };
  f.RemoteDesktop = [&log](auto&) { return std::make_shared<RemoteDesktopRecorder>(log); };
  f.WebBookmarks = [&log](auto&) { return std::make_shared<Recorder>("web-bookmarks", log); };
  f.FileTransfer = [&log](auto&) { return std::make_shared<FileTransferRecorder>(log); };
  f.Console = [&log](auto&) { return std::make_shared<Recorder>("console", log); };
  f.Terminal = [&log](auto&) { return std::make_shared<TerminalRecorder>(log); };
  return f;
}

const std::vector<std::string> kHandlerOrder = {"vnc",           "rdp",     "remote-desktop", "web-bookmarks",
                                                "file-transfer", "console", "terminal"};

std::string FormValue(const RecordedRequest& r, const std::string& name) {
  auto it = r.form.find(name);
  return it == r.form.end() || it->second.empty() ? std::string("<absent>") : it->second.front();
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

class TunnelSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    testing::session_harness::SessionHarnessOptions options;
    options.features = RecordingFeatures(handlers_);
    options.preferences = [](foundation::preferences::Preferences& p) {
      p.RemoteConsoleEnabled = true;
      p.RemoteDesktopInteraction = false;
      p.VpnWebBookmarks = "Router;http://192.0.2.1/";
    };
    auto harness = testing::session_harness::SessionHarness::Start(std::move(options));
    ASSERT_TRUE(harness) << harness.error().message();
    h_ = std::move(harness).value();
  }

  void TearDown() override { h_.reset(); }

  std::vector<RecordedRequest> Puts(std::int64_t id) {
    return h_->cloud().Requests("PUT", "/connections/" + std::to_string(id));
  }
  std::size_t Deletes(std::int64_t id) {
    return h_->cloud().Requests("DELETE", "/connections/" + std::to_string(id) + "/device").size();
  }

  // The room and password the device answered a request with.
  json Answer(std::int64_t id) {
    auto puts = Puts(id);
    EXPECT_EQ(puts.size(), 1u);
    if (puts.empty()) return {};
    EXPECT_EQ(FormValue(puts[0], "status"), "webrtc-created");
    return json::parse(FormValue(puts[0], "data"), nullptr, false);
  }

  // The next envelope the device sent to the page.
  json NextEnvelope() {
    auto m = h_->browser().WaitForEvent("message", kDeadline);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->value("envelope", json()) : json();
  }

  // Before the harness: the tunnels' handlers write here until the core is
  // gone.
  HandlerLog handlers_;
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
};

TEST_F(TunnelSessionTest, CloudRequestedSessionFromRequestToClose) {
  foundation::network_records::VncGateway lab{"lab", {"", "vnc-pw"}, {"192.0.2.10", 5900}};
  // Stored as the device stores it: under its secret key.
  auto stored = foundation::preferences::StringifyVncGateway(lab, h_->device().SecretKey);
  ASSERT_TRUE(stored) << stored.error().message();
  h_->preferences().FirewallVncGateways = *stored;

  // 1. The cloud lists a request; the device starts a tunnel and answers
  // with the room and its password.
  h_->List({testing::session_harness::ConnectionRecord(
      21, "request", "webrtc",
      R"({"userCapabilities":{"vnc-gateways":true,"web-bookmarks":true,"remote-console":true,)"
      R"("remote-desktop":false,"file-transfer":false}})")});
  h_->Poll();
  const json room = Answer(21);
  ASSERT_TRUE(room.is_object()) << "the answer is JSON";
  ASSERT_TRUE(room.contains("room") && room.contains("password"));
  EXPECT_EQ(room["password"].get<std::string>().size(), 7u);
  ASSERT_EQ(h_->sessions().Sessions().size(), 1u);
  EXPECT_EQ(h_->signalling().Rooms(), std::vector<std::string>{room["room"].get<std::string>()});

  // 2. The browser joins through the signalling service.
  ASSERT_TRUE(h_->OpenPage("tunnel_session.html", h_->JoinParams(room)));
  auto open = h_->browser().WaitForEvent("open", kDeadline);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->value("label", ""), "control");

  // 3. On connect the device leaves the signalling service and announces
  // itself, its lists and what the session offers.
  EXPECT_TRUE(h_->signalling().WaitForOpen(0, kDeadline)) << "both sides closed their signalling sockets";
  const json info = NextEnvelope();
  EXPECT_EQ(info.value("type", ""), "info");
  EXPECT_EQ(info.value("mode", ""), "runtime");
  EXPECT_EQ(info.value("name", ""), HostName());
  const json vnc = NextEnvelope();
  EXPECT_EQ(vnc.value("type", ""), "vnc-gateways");
  EXPECT_EQ(vnc["message"], json::parse(R"([{"name":"lab","credentials":{"username":"","password":"vnc-pw"},)"
                                        R"("destination":{"ip":"192.0.2.10","port":5900}}])"));
  const json rdp = NextEnvelope();
  EXPECT_EQ(rdp.value("type", ""), "rdp-gateways");
  EXPECT_EQ(rdp["message"], json::array()) << "no right, no list";
  const json bookmarks = NextEnvelope();
  EXPECT_EQ(bookmarks.value("type", ""), "web-bookmarks");
  EXPECT_EQ(bookmarks["message"], json::parse(R"([{"name":"Router","url":"http://192.0.2.1/"}])"));
  const json caps = NextEnvelope();
  EXPECT_EQ(caps.value("type", ""), "runtime-capabilities");
  EXPECT_EQ(caps["message"],
            json::parse(R"({"remoteDesktop":false,"remoteDesktopInteraction":false,)"
                        R"("fileTransfer":false,"fileTransferRead":false,"fileTransferWrite":false,)"
                        R"("remoteConsole":true,"runtimeLogs":false,"taskManager":false,)"
                        R"("vncGateways":true,"rdpGateways":false,"webBookmarks":true,)"
                        R"("networkDiscovery":false})"));

  // 4. Every message on "control" reaches the seven handlers in the fixed
  // order, message after message.
  const std::vector<std::string> sent = {"start-vnc", "terminal", "web-bookmark-resource", "console"};
  for (const std::string& type : sent) {
    ASSERT_TRUE(h_->browser().Evaluate("sendControl(" +
                                       json{{"type", type}, {"message", json::object()}}.dump() + ")"));
  }
  ASSERT_TRUE(handlers_.WaitForSize(sent.size() * kHandlerOrder.size()));
  std::vector<std::string> expected;
  for (const std::string& type : sent) {
    for (const std::string& h : kHandlerOrder) expected.push_back(h + ":" + type);
  }
  EXPECT_EQ(handlers_.Entries(), expected);

  // 5. A "file" channel without a file-transfer right is closed at once.
  ASSERT_TRUE(h_->browser().Evaluate("openChannel('file')"));
  auto closed = h_->browser().WaitForEvent(
      [](const json& e) { return e.value("type", "") == "channel-close" && e.value("label", "") == "file"; },
      kDeadline);
  ASSERT_TRUE(closed) << closed.error().message();

  // 6. A later poll confirms the session and sends its heart-beat.
  h_->List({testing::session_harness::ConnectionRecord(21, "webrtc-created", "webrtc")});
  h_->Poll();
  EXPECT_EQ(h_->cloud().Requests("GET", "/connections/21/heart-beat-device").size(), 1u);
  EXPECT_EQ(h_->sessions().Sessions().size(), 1u);
  EXPECT_EQ(Deletes(21), 0u);

  // 7. The browser says goodbye (a message like any other for the
  // handlers) and leaves: the session is removed once and the cloud is told.
  ASSERT_TRUE(h_->browser().Evaluate(R"(sendControl({"type":"disconnect"}))"));
  for (const std::string& h : kHandlerOrder) expected.push_back(h + ":disconnect");
  ASSERT_TRUE(handlers_.WaitForSize(expected.size()));
  ASSERT_TRUE(h_->browser().Evaluate("leave()"));
  ASSERT_TRUE(h_->cloud().WaitFor(
      [](const std::vector<RecordedRequest>& rs) {
        for (const auto& r : rs) {
          if (r.method == "DELETE" && r.path == "/connections/21/device") return true;
        }
        return false;
      },
      kDeadline));
  EXPECT_TRUE(h_->sessions().Sessions().empty());
  // Nothing else would remove it a second time.
  h_->List({});
  h_->Poll();
  EXPECT_EQ(Deletes(21), 1u);
  EXPECT_EQ(handlers_.Entries(), expected);
}

TEST_F(TunnelSessionTest, SessionTheCloudNoLongerListsIsClosedAtTheNextPoll) {
  h_->List({testing::session_harness::ConnectionRecord(22, "request", "webrtc")});
  h_->Poll();
  ASSERT_TRUE(Answer(22).is_object());
  ASSERT_TRUE(h_->signalling().WaitForOpen(1, kDeadline)) << "the device's signalling socket";

  // Listed: confirmed while its signalling socket is open.
  h_->List({testing::session_harness::ConnectionRecord(22, "webrtc-created", "webrtc")});
  h_->Poll();
  EXPECT_EQ(h_->sessions().Sessions().size(), 1u);
  EXPECT_EQ(Deletes(22), 0u);

  // No longer listed: closed at this poll, its socket closed, the cloud
  // told once.
  h_->List({});
  h_->Poll();
  EXPECT_TRUE(h_->sessions().Sessions().empty());
  EXPECT_TRUE(h_->signalling().WaitForOpen(0, kDeadline));
  EXPECT_EQ(Deletes(22), 1u);
  h_->Poll();
  EXPECT_EQ(Deletes(22), 1u);
}

// ------------------------------------------------- messages for the core

// The host scan with a record of what reached it.
class RecordingHostScan final : public app::HostScan {
 public:
  explicit RecordingHostScan(std::shared_ptr<app::HostScan> scan) : scan_(std::move(scan)) {}
  Status DiscoverDevices(const std::vector<std::string>& names) override {
    ++scans_;
    return scan_->DiscoverDevices(names);
  }
  void StopDiscoverDevices() override {
    ++stops_;
    scan_->StopDiscoverDevices();
  }
  std::optional<std::vector<app::DiscoveredDevice>> DiscoveredDevices() override {
    return scan_->DiscoveredDevices();
  }
  bool DiscoveringDevices() override { return scan_->DiscoveringDevices(); }
  int Scans() const { return scans_.load(); }
  int Stops() const { return stops_.load(); }

 private:
  std::shared_ptr<app::HostScan> scan_;
  std::atomic<int> scans_{0};
  std::atomic<int> stops_{0};
};

// nmap's own vendor of a MAC address prefix, from its table.
std::string NmapVendor(std::string_view mac) {
  std::string prefix;
  for (const char c : mac.substr(0, 8)) {
    if (c != ':') prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::istringstream table(testing::test_support::ReadFile("/usr/share/nmap/nmap-mac-prefixes"));
  for (std::string line; std::getline(table, line);) {
    if (line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0 &&
        line[prefix.size()] == ' ')
      return line.substr(prefix.size() + 1);
  }
  return {};
}

// A session whose data messages reach the core with the real host scan (nmap
// on the link to a peer namespace, reverse look-ups answered by a local
// server) and recording task-manager and runtime-log tools.
class TunnelMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns::InTestNetwork()) GTEST_SKIP() << testing::netns::TestNetworkProblem();
    if (!testing::stand_ins::InPrivateMounts()) GTEST_SKIP() << testing::stand_ins::PrivateMountsProblem();
    if (std::string why = testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/usr/bin/nmap", X_OK) != 0) GTEST_SKIP() << "nmap is not installed";
    std::string problem;
    peer_ = testing::netns::PeerNetwork::Create(&problem);
    ASSERT_TRUE(peer_) << problem;
    testing::session_harness::SessionHarnessOptions options;
    options.preferences = [](foundation::preferences::Preferences& p) {
      p.VpnEnabledNetworkInterfaces = testing::netns::PeerNetwork::kHostInterface;
    };
    options.components = [this](app::Components& c) {
      c.hostScan = [this](const app::HostScanConfig& config) {
        scan_ = std::make_shared<RecordingHostScan>(std::make_shared<app::host_scan::HostScanner>(
            config.Context, platform::process_launcher::SystemLauncher()));
        return std::static_pointer_cast<app::HostScan>(scan_);
      };
      c.taskManager = tools_;
      c.runtimeLogs = tools_;
    };
    auto harness = testing::session_harness::SessionHarness::Start(std::move(options));
    ASSERT_TRUE(harness) << harness.error().message();
    h_ = std::move(harness).value();
    ASSERT_TRUE(scan_);
  }

  void TearDown() override {
    h_.reset();
    dns_.reset();
  }

  // A session of request 31 with these rights, joined by the page.
  void Join(const std::string& requestData) {
    h_->List({testing::session_harness::ConnectionRecord(31, "request", "webrtc", requestData)});
    h_->Poll();
    auto puts = h_->cloud().Requests("PUT", "/connections/31");
    ASSERT_EQ(puts.size(), 1u);
    const json room = json::parse(FormValue(puts[0], "data"), nullptr, false);
    ASSERT_TRUE(room.is_object());
    ASSERT_TRUE(h_->OpenPage("tunnel_session.html", h_->JoinParams(room)));
    auto open = h_->browser().WaitForEvent("open", kDeadline);
    ASSERT_TRUE(open) << open.error().message();
  }

  Status Send(const json& envelope) {
    auto sent = h_->browser().Evaluate("sendControl(" + envelope.dump() + ")");
    return sent ? Ok() : Status(std::move(sent).error());
  }

  // The next message event whose envelope has this type.
  json Message(std::string_view type) {
    auto m = h_->browser().WaitForEvent(
        [type](const json& e) {
          if (e.value("type", "") != "message") return false;
          const json envelope = e.value("envelope", json());
          return envelope.is_object() && envelope.value("type", "") == type;
        },
        kDeadline);
    EXPECT_TRUE(m) << type << ": " << m.error().message();
    return m ? *m : json();
  }
  // Its envelope.
  json Envelope(std::string_view type) { return Message(type).value("envelope", json()); }

  testing::test_support::LogCapture logs_;
  std::unique_ptr<testing::netns::PeerNetwork> peer_;
  std::unique_ptr<testing::reverse_dns::ReverseDns> dns_;
  std::shared_ptr<testing::app_fakes::FakeTunnelTools> tools_ =
      std::make_shared<testing::app_fakes::FakeTunnelTools>();
  std::shared_ptr<RecordingHostScan> scan_;
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
};

TEST_F(TunnelMessagesTest, TheBrowserScansTheNetworksStopsAScanAndReachesTheTools) {
  std::string problem;
  dns_ = testing::reverse_dns::ReverseDns::Start(
      {{testing::netns::PeerNetwork::kPeerAddress, "printer.test"}}, &problem);
  ASSERT_TRUE(dns_) << problem;
  Join(R"({"userCapabilities":{"network-discovery":true,"task-manager":true,"runtime-logs":true}})");

  // 1. A scan of the VPN interfaces finds the peer.
  ASSERT_TRUE(Send({{"type", "discover-devices"}}));
  const json found = Message("discovered-devices");
  const json list = found.value("envelope", json()).value("message", json());
  ASSERT_TRUE(list.is_array()) << found.dump();
  std::string mac = testing::netns::PeerNetwork::kPeerMac;
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string vendor = NmapVendor(mac);
  ASSERT_FALSE(vendor.empty()) << "nmap's table names no vendor for " << mac;
  // The peer's record, its members in their order on the wire.
  const std::string peer =
      nlohmann::ordered_json{{"ip", testing::netns::PeerNetwork::kPeerAddress},
                             {"macAddress", mac},
                             {"vendor", vendor},
                             {"hostname", "printer.test"},
                             {"networkInterface", testing::netns::PeerNetwork::kHostInterface}}
          .dump();
  EXPECT_NE(found.value("text", "").find(peer), std::string::npos) << found.value("text", "");
  for (const json& d : list)
    EXPECT_EQ(d.value("networkInterface", ""), testing::netns::PeerNetwork::kHostInterface);
  EXPECT_EQ(scan_->Scans(), 1);

  // 2. The task-manager and runtime-log types reach the tools with the
  // session's one handle and the envelope's message.
  const std::vector<json> tools = {
      {{"type", "task-manager-list"}, {"message", {{"requestId", "l1"}}}},
      {{"type", "task-manager-kill"}, {"message", {{"requestId", "k1"}, {"pid", 4242}, {"force", false}}}},
      {{"type", "task-manager-reboot"}, {"message", {{"requestId", "r1"}}}},
      {{"type", "runtime-logs-request"}},
      {{"type", "runtime-logs-subscribe"}},
      {{"type", "runtime-logs-unsubscribe"}},
  };
  for (const json& e : tools) ASSERT_TRUE(Send(e));
  ASSERT_TRUE(tools_->WaitCalls(tools.size(), kDeadline));
  auto handles = tools_->Tunnels();
  for (const auto& handle : handles) EXPECT_EQ(handle, handles.front());
  std::vector<std::string> calls = tools_->Calls();
  // Without the tunnel's part ("<call>:<tunnel>[:<message>]").
  for (std::string& call : calls) {
    const std::size_t first = call.find(':');
    const std::size_t second = call.find(':', first + 1);
    call = call.substr(0, first) + (second == std::string::npos ? "" : call.substr(second));
  }
  EXPECT_THAT(calls, ::testing::UnorderedElementsAre(R"(list:{"requestId":"l1"})",
                                                     R"(kill:{"force":false,"pid":4242,"requestId":"k1"})",
                                                     R"(reboot:{"requestId":"r1"})", "logs-buffer",
                                                     "logs-subscribe", "logs-unsubscribe"));
  // The tools answer on the tunnel through the handle.
  ASSERT_TRUE(handles.front()->Send(nlohmann::ordered_json{{"type", "task-manager-list"}, {"message", "x"}}));
  EXPECT_EQ(Envelope("task-manager-list")["message"], "x");

  // 3. Text that is not JSON is logged (by the tunnel, which passes on
  // only envelopes); other types reach nothing here.
  ASSERT_TRUE(h_->browser().Evaluate("sendControlText('{not json')"));
  EXPECT_TRUE(logs_.WaitFor("invalid control message: syntax error at byte 3", kDeadline)) << logs_.Text();
  ASSERT_TRUE(Send({{"type", "no-such-type"}, {"message", {{"a", 1}}}}));

  // 4. A scan that would wait long for its look-ups is stopped from the
  // browser: its answer comes at once, without what the cancelled scan saw.
  dns_.reset();
  dns_ = testing::reverse_dns::ReverseDns::StartSilent(&problem);
  ASSERT_TRUE(dns_) << problem;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Send({{"type", "discover-devices"}}));
  ASSERT_TRUE(testing::test_support::Eventually([&] { return scan_->DiscoveringDevices(); }, kDeadline));
  ASSERT_TRUE(Send({{"type", "stop-discover-devices"}}));
  const json stopped = Envelope("discovered-devices");
  EXPECT_EQ(stopped["message"], json::array()) << stopped.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the scan was not cut short";
  EXPECT_EQ(scan_->Stops(), 1);
  EXPECT_FALSE(scan_->DiscoveringDevices());

  // Every task has ended once the core is down: the unknown type reached
  // neither the tools nor the scan, and was not logged.
  h_->app().Destroy();
  EXPECT_EQ(tools_->Calls().size(), tools.size());
  EXPECT_EQ(scan_->Scans(), 2);
  EXPECT_EQ(logs_.Text().find("no-such-type"), std::string::npos);
}

TEST_F(TunnelMessagesTest, DiscoveryWithoutTheRightIsRefused) {
  Join(R"({"userCapabilities":{"network-discovery":false,"task-manager":true}})");
  ASSERT_TRUE(Send({{"type", "discover-devices"}}));
  EXPECT_EQ(Envelope("discover-devices-error"),
            json({{"type", "discover-devices-error"}, {"message", "network discovery permission denied"}}));
  h_->app().Destroy();
  EXPECT_EQ(scan_->Scans(), 0);
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) {
    lumora::testing::netns::EnterTestNetwork();
    // The reverse look-ups of the host scan's cases go to a local server.
    lumora::testing::stand_ins::EnterPrivateMounts();
  }
  lumora::testing::test_support::InitLogger();
  lumora::foundation::logger::SetDebug(true);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
