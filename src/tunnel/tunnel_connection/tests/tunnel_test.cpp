#include "tunnel/tunnel_connection/tunnel_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/terminal/terminal.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/items.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_cloud/test_signalling.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/streams/streams.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::tunnel::tunnel_connection {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_cloud::TestSignalling;

constexpr auto kDeadline = 20s;
constexpr std::string_view kRoomPassword = "r00m-pw";

std::string Text(const emitter::Bytes& b) { return std::string(b.begin(), b.end()); }

// Everything that happened, in order, with a wait.
class Events {
 public:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The entries that begin with `prefix`, in order.
  std::vector<std::string> With(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  bool WaitFor(std::string_view prefix, int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] {
      return std::count_if(entries_.begin(), entries_.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); }) >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// ---- recording feature parts ----

class RecordingControl : public ControlHandler {
 public:
  RecordingControl(std::string name, Events& log) : name_(std::move(name)), log_(log) {}
  void HandleControl(const Data& envelope, std::string_view raw) override {
    // Every handler gets the decoded envelope and the bytes as received.
    if (ParseData(raw)->type != envelope.type) log_.Add(name_ + ":MISMATCH");
    log_.Add(name_ + ":" + envelope.type);
  }

 protected:
  std::string name_;
  Events& log_;
};

// A recording handler that registers the types it acts on.
class RoutedControl final : public RecordingControl {
 public:
  RoutedControl(std::string name, Events& log, std::vector<std::string> types)
      : RecordingControl(std::move(name), log), types_(std::move(types)) {}
  void RegisterControlTypes(ControlRoutes& routes) override {
    for (const std::string& type : types_) routes.Add(type, *this);
  }

 private:
  std::vector<std::string> types_;
};

class RecordingTerminal final : public TerminalHandler {
 public:
  explicit RecordingTerminal(Events& log) : control_("terminal", log), log_(log) {}
  void HandleControl(const Data& envelope, std::string_view raw) override {
    control_.HandleControl(envelope, raw);
  }
  void Stop() override { log_.Add("terminal.stop"); }

 private:
  RecordingControl control_;
  Events& log_;
};

class RecordingGateway final : public GatewayHandler {
 public:
  RecordingGateway(std::string name, Events& log) : control_(name, log), name_(std::move(name)), log_(log) {}
  void HandleControl(const Data& envelope, std::string_view raw) override {
    control_.HandleControl(envelope, raw);
  }
  void Stop() override { log_.Add(name_ + ".stop"); }

 private:
  RecordingControl control_;
  std::string name_;
  Events& log_;
};

class RecordingRemoteDesktop final : public RemoteDesktopHandler {
 public:
  explicit RecordingRemoteDesktop(Events& log) : control_("rd", log), log_(log) {}
  void HandleControl(const Data& envelope, std::string_view raw) override {
    control_.HandleControl(envelope, raw);
  }
  void Initialize() override { log_.Add("rd.init"); }
  void AttachCursorChannel(const std::shared_ptr<webrtc_stack::DataChannel>& channel) override {
    log_.Add("rd.cursor:" + channel->Label());
  }
  void DataChannelState(std::string_view label, bool open) override {
    log_.Add(std::string("rd.state:") + std::string(label) + (open ? ":open" : ":closed"));
  }
  void Stop() override { log_.Add("rd.stop"); }

 private:
  RecordingControl control_;
  Events& log_;
};

class RecordingFileTransfer final : public FileTransferHandler {
 public:
  explicit RecordingFileTransfer(Events& log) : control_("file", log), log_(log) {}
  void HandleControl(const Data& envelope, std::string_view raw) override {
    control_.HandleControl(envelope, raw);
  }
  void AttachChannel(const std::shared_ptr<webrtc_stack::DataChannel>& channel) override {
    log_.Add("file.attach:" + channel->Label());
  }

 private:
  RecordingControl control_;
  Events& log_;
};

class RecordingOverlay final : public AnnotationOverlay {
 public:
  RecordingOverlay(Events& log, bool available, AnnotationStatusSender status)
      : log_(log), available_(available), status_(std::move(status)) {}
  bool Available() override { return available_; }
  void Close() override { log_.Add("overlay.close"); }
  void SendStatus(const json& status) { status_(status); }

 private:
  Events& log_;
  bool available_;
  AnnotationStatusSender status_;
};

class RecordingRecovery final : public RecoveryHandler {
 public:
  explicit RecordingRecovery(Events& log) : log_(log) {}
  void AttachChannel(const std::shared_ptr<webrtc_stack::DataChannel>& channel) override {
    log_.Add("recovery.attach:" + channel->Label());
  }

 private:
  Events& log_;
};

// Every slot filled with a recording part.
struct Recording {
  Events log;
  bool overlay_available = true;
  std::shared_ptr<RecordingOverlay> overlay;

  Features Make() {
    Features f;
    f.VncGateways = [this](TunnelConnection&) { return std::make_shared<RecordingGateway>("vnc", log); };
    f.RdpGateways = [this](TunnelConnection&) { return std::make_shared<RecordingGateway>("rdp", log); };
    f.RemoteDesktop = [this](TunnelConnection&) { return std::make_shared<RecordingRemoteDesktop>(log); };
    f.WebBookmarks = [this](TunnelConnection&) {
      return std::make_shared<RecordingControl>("bookmarks", log);
    };
    f.FileTransfer = [this](TunnelConnection&) { return std::make_shared<RecordingFileTransfer>(log); };
    f.Console = [this](TunnelConnection&) { return std::make_shared<RecordingControl>("console", log); };
    f.Terminal = [this](TunnelConnection&) { return std::make_shared<RecordingTerminal>(log); };
    f.Annotations = [this](AnnotationStatusSender status) {
      overlay = std::make_shared<RecordingOverlay>(log, overlay_available, std::move(status));
      return overlay;
    };
    f.LocalAdminRecovery = [this](TunnelConnection&) { return std::make_shared<RecordingRecovery>(log); };
    return f;
  }
};

const std::vector<std::string> kHandlerOrder = {"vnc",  "rdp",     "rd",      "bookmarks",
                                                "file", "console", "terminal"};

// The seven entries one message leaves, in the fixed order.
std::vector<std::string> Dispatched(std::string_view type) {
  std::vector<std::string> out;
  for (const auto& h : kHandlerOrder) out.push_back(h + ":" + std::string(type));
  return out;
}

emitter::Bytes AsBytes(std::string_view s) { return emitter::Bytes(s.begin(), s.end()); }

// ---- fixture ----

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestSignalling::Start();
    ASSERT_TRUE(started) << started.error().message();
    service_ = *std::move(started);
    threads_ = std::make_unique<foundation::io_threads::IoThreads>(2);
  }

  void TearDown() override {
    std::vector<std::weak_ptr<TunnelConnection>> made(tunnels_.begin(), tunnels_.end());
    for (auto& t : tunnels_) (void)t->Reset();
    tunnels_.clear();
    if (browser_) (void)browser_->Reset();
    browser_.reset();
    // A listener still running on an io thread may hold a tunnel's last
    // reference: wait until it lets go, so that no tunnel reports to the
    // recorders of the fixture after they are gone.
    EXPECT_TRUE(testing::test_support::Eventually(
        [&] {
          for (const auto& w : made)
            if (!w.expired()) return false;
          return true;
        },
        10000ms));
    // And its destructor, which may still run there, has finished once the
    // io threads are joined.
    threads_->Stop();
  }

  Config Base() {
    Config c;
    c.WebrtcConnectionConfig = std::make_shared<webrtc_connection::SharedConfig>(
        webrtc_connection::Config{service_->Url(), webrtc_stack::Configuration{}});
    c.WebrtcTiming.start_timeout = 5s;
    c.Handlers = recording_.Make();
    c.CloudRequested = true;
    c.Clock = foundation::clock::SystemClock();
    return c;
  }

  std::shared_ptr<TunnelConnection> Make(Config c) {
    auto t =
        Create(threads_->io(), lumora::testing::test_executors::TestExecutors::Get().media(), std::move(c));
    tunnels_.push_back(t);
    return t;
  }

  // A browser stand-in joins the tunnel's room; returns when both peers
  // are connected.
  void Connect(const std::shared_ptr<TunnelConnection>& t) {
    ASSERT_TRUE(t->On(webrtc_connection::kEventConnect, [this] { device_.Add("connect"); }));
    ASSERT_TRUE(t->On(webrtc_connection::kEventClose, [this] { device_.Add("close"); }));
    Result<std::string> room = t->Start("1", "panel-7", kRoomPassword);
    ASSERT_TRUE(room) << room.error().message();
    browser_ = webrtc_connection::Create(
        threads_->io(), lumora::testing::test_executors::TestExecutors::Get().media(),
        webrtc_connection::Config{service_->Url(), webrtc_stack::Configuration{}});
    ASSERT_TRUE(browser_->On(webrtc_connection::kEventConnect, [this] { browser_events_.Add("connect"); }));
    ASSERT_TRUE(browser_->On(webrtc_connection::kEventData,
                             [this](const emitter::Bytes& b) { browser_events_.Add("data:" + Text(b)); }));
    browser_->Join(*room, kRoomPassword);
    ASSERT_TRUE(device_.WaitFor("connect"));
    ASSERT_TRUE(browser_events_.WaitFor("connect"));
    browser_peer_ = browser_->Peer();
    ASSERT_TRUE(browser_peer_);
    ASSERT_TRUE(browser_peer_->On(peer::kEventDataChannelOpen, [this](const std::string& label) {
      browser_events_.Add("open:" + label);
    }));
    ASSERT_TRUE(browser_peer_->On(peer::kEventDataChannelClose, [this](const std::string& label) {
      browser_events_.Add("closed:" + label);
    }));
  }

  // The envelopes the browser received, in order.
  std::vector<json> Received() const {
    std::vector<json> out;
    for (const auto& e : browser_events_.With("data:")) out.push_back(json::parse(e.substr(5)));
    return out;
  }

  // Waits for the browser to receive `count` envelopes.
  bool WaitForReceived(int count) { return browser_events_.WaitFor("data:", count); }

  testing::test_support::LogCapture log_;
  std::unique_ptr<TestSignalling> service_;
  // Outlives the tunnels (declared before them).
  std::unique_ptr<foundation::io_threads::IoThreads> threads_;
  Recording recording_;
  std::vector<std::shared_ptr<TunnelConnection>> tunnels_;
  Events device_;
  std::shared_ptr<webrtc_connection::WebrtcConnection> browser_;
  std::shared_ptr<peer::Peer> browser_peer_;
  Events browser_events_;
};

// ---- rights ----

TEST_F(TunnelTest, RightsOfDeviceTunnelsAreExplicitAndCloudSessionsWithoutRightsHaveAll) {
  using Codes = std::vector<std::string>;
  using Map = std::map<std::string, bool>;
  struct Case {
    std::string name;
    bool cloud;
    std::optional<Codes> codes;
    std::optional<Map> map;
    bool console_switch;
    // remote-desktop, vnc-gateways, console, file read, file write
    std::vector<bool> expected;
  };
  const std::vector<Case> cases = {
      {"device, no rights: none",
       false,
       std::nullopt,
       std::nullopt,
       true,
       {false, false, false, false, false}},
      {"device, explicit map",
       false,
       std::nullopt,
       Map{{"remote-desktop", true}, {"file-transfer-read", true}},
       true,
       {true, false, false, true, false}},
      {"device, explicit list",
       false,
       Codes{"remote-console", "file-transfer"},
       std::nullopt,
       true,
       {false, false, true, true, true}},
      {"cloud, no rights: all", true, std::nullopt, std::nullopt, true, {true, true, true, true, true}},
      {"cloud, console switch off", true, std::nullopt, std::nullopt, false, {true, true, false, true, true}},
      {"cloud, empty list", true, Codes{}, std::nullopt, true, {false, false, false, false, false}},
      {"cloud, map decides over list",
       true,
       Codes{"vnc-gateways"},
       Map{{"remote-desktop", true}},
       true,
       {true, false, false, false, false}},
  };
  for (const Case& c : cases) {
    Config config = Base();
    config.CloudRequested = c.cloud;
    config.UserPermissionCodes = c.codes;
    config.UserCapabilities = c.map;
    config.RemoteConsoleEnabled = c.console_switch;
    auto t = Make(std::move(config));
    const std::vector<bool> got = {t->remoteDesktopAllowed(), t->CapabilityAllowed("vnc-gateways"),
                                   t->remoteConsoleAllowed(), t->fileTransferReadAllowed(),
                                   t->fileTransferWriteAllowed()};
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(t->fileTransferAnyAllowed(), c.expected[3] || c.expected[4]) << c.name;
  }

  // A tunnel without a stream registry gets the process-wide default one;
  // a given registry is kept.
  auto a = Make(Base());
  auto b = Make(Base());
  ASSERT_TRUE(a->Config().RemoteDesktopStreams);
  EXPECT_EQ(a->Config().RemoteDesktopStreams, b->Config().RemoteDesktopStreams);
  EXPECT_EQ(a->Config().RemoteDesktopStreams, DefaultConfig().RemoteDesktopStreams);
  Config own = Base();
  own.RemoteDesktopStreams = std::make_shared<streams::Streams>();
  auto registry = own.RemoteDesktopStreams;
  EXPECT_EQ(Make(std::move(own))->Config().RemoteDesktopStreams, registry);
}

// ---- dispatch ----

TEST_F(TunnelTest, EveryControlMessageReachesEveryHandlerInTheFixedOrder) {
  auto t = Make(Base());
  // The WebRTC connection emits "data" for every well-formed message,
  // those it handled itself included.
  for (std::string_view m : {R"({"type":"start-vnc","name":"lab"})", R"({"type":"console","message":{}})",
                             R"({"type":"signal","signal":{"type":"renegotiate","renegotiate":true}})"}) {
    ASSERT_TRUE(t->Emit(webrtc_connection::kEventData, AsBytes(m)));
  }
  std::vector<std::string> expected;
  for (std::string_view type : {"start-vnc", "console", "signal"}) {
    auto one = Dispatched(type);
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(recording_.log.Entries(), expected);

  // What is not an envelope reaches no handler and is logged.
  ASSERT_TRUE(t->Emit(webrtc_connection::kEventData, AsBytes("[1,2]")));
  EXPECT_EQ(recording_.log.Entries().size(), expected.size());
  EXPECT_THAT(log_.Text(), HasSubstr("invalid control message"));

  // Empty slots are skipped; the others keep their order.
  Config partial = Base();
  partial.Handlers = Features{};
  partial.Handlers.Terminal = recording_.Make().Terminal;
  partial.Handlers.VncGateways = recording_.Make().VncGateways;
  auto p = Make(std::move(partial));
  ASSERT_TRUE(p->Emit(webrtc_connection::kEventData, AsBytes(R"({"type":"terminal"})")));
  const auto entries = recording_.log.Entries();
  EXPECT_THAT(std::vector<std::string>(entries.end() - 2, entries.end()),
              ElementsAre("vnc:terminal", "terminal:terminal"));
}

TEST_F(TunnelTest, AHandlerThatRegistersItsTypesGetsOnlyThoseInTheFixedOrder) {
  // Bookmarks and console name their types; the gateway and the terminal
  // take every message.
  Config c = Base();
  c.Handlers = Features{};
  c.Handlers.VncGateways = recording_.Make().VncGateways;
  c.Handlers.Terminal = recording_.Make().Terminal;
  c.Handlers.WebBookmarks = [this](TunnelConnection&) {
    return std::make_shared<RoutedControl>("bookmarks", recording_.log,
                                           std::vector<std::string>{"screen", "robot"});
  };
  c.Handlers.Console = [this](TunnelConnection&) {
    return std::make_shared<RoutedControl>("console", recording_.log, std::vector<std::string>{"console"});
  };
  auto t = Make(std::move(c));
  for (std::string_view m : {R"({"type":"screen","message":1})", R"({"type":"console","message":{}})",
                             R"({"type":"no-such-type"})", R"({"type":"robot"})", R"({"type":"Console"})"}) {
    ASSERT_TRUE(t->Emit(webrtc_connection::kEventData, AsBytes(m)));
  }
  EXPECT_THAT(recording_.log.Entries(), ElementsAre("vnc:screen", "bookmarks:screen", "terminal:screen",   //
                                                    "vnc:console", "console:console", "terminal:console",  //
                                                    "vnc:no-such-type", "terminal:no-such-type",           //
                                                    "vnc:robot", "bookmarks:robot", "terminal:robot",      //
                                                    "vnc:Console", "terminal:Console"));
}

// ---- teardown ----

TEST_F(TunnelTest, CancelStopsTerminalAndOverlayAndResetTearsDownTheRest) {
  auto t = Make(Base());
  ASSERT_TRUE(t->WsConnecting());
  ASSERT_TRUE(service_->WaitForOpen(1, kDeadline));

  // The terminal slot holds one terminal.
  auto first = channels::terminal::Start(platform::process_launcher::SystemLauncher(), {});
  ASSERT_TRUE(first) << first.error().message();
  std::shared_ptr<channels::terminal::Session> shell = std::move(*first);
  auto shell_ctx = std::make_shared<std::stop_source>();
  ASSERT_TRUE(t->SetTerminalSession(shell, shell_ctx));
  auto second = channels::terminal::Start(platform::process_launcher::SystemLauncher(), {});
  ASSERT_TRUE(second);
  std::shared_ptr<channels::terminal::Session> other = std::move(*second);
  EXPECT_FALSE(t->SetTerminalSession(other, std::make_shared<std::stop_source>()))
      << "one terminal per tunnel";
  t->clearTerminalSession(other);  // not the one held: nothing changes
  EXPECT_EQ(t->currentTerminalSession(), shell);
  (void)other->Close();

  bool ended_early = false;
  std::stop_callback on_done(t->Done(), [&] { ended_early = true; });
  EXPECT_FALSE(ended_early);

  // Cancel: the context ends, the terminal and the overlay close, the
  // connection stays.
  t->Cancel();
  EXPECT_TRUE(ended_early);
  EXPECT_TRUE(shell_ctx->stop_requested());
  EXPECT_EQ(t->currentTerminalSession(), nullptr);
  auto code = shell->Wait();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, -1) << "the shell was killed";
  EXPECT_THAT(recording_.log.Entries(), ElementsAre("terminal.stop", "overlay.close"));
  EXPECT_TRUE(t->WsConnecting());

  // Reset of a tunnel whose peer never existed: the terminal ends, the
  // signalling socket goes, then the gateway sessions, the remote desktop
  // and the overlay stop, in this order.
  EXPECT_TRUE(t->Reset());
  EXPECT_FALSE(t->WsConnecting());
  EXPECT_TRUE(service_->WaitForOpen(0, kDeadline));
  EXPECT_THAT(recording_.log.Entries(), ElementsAre("terminal.stop", "overlay.close", "terminal.stop",
                                                    "vnc.stop", "rdp.stop", "rd.stop", "overlay.close"));
  EXPECT_TRUE(t->Reset()) << "a second reset is harmless";
}

// ---- a connected session ----

class SessionTest : public TunnelTest {
 protected:
  void SetUp() override {
    LUMORA_SKIP_WITHOUT_TEST_NETWORK();
    TunnelTest::SetUp();
  }
};

TEST_F(SessionTest, AnnouncesTheSessionAndDispatchesWhatTheBrowserSends) {
  foundation::network_records::RdpGateway rdp1{
      "desk|top", {"ann", "rdp-secret-1"}, {"192.0.2.20", 3389}, "AB:CD"};
  foundation::network_records::RdpGateway rdp2{"server", {"bob", "rdp-secret-2"}, {"192.0.2.21", 3390}, ""};
  foundation::network_records::VncGateway vnc{"lab", {"", "vnc-secret"}, {"192.0.2.10", 5900}};
  Config c = Base();
  c.UserCapabilities =
      std::map<std::string, bool>{{"remote-desktop", true}, {"remote-desktop-interaction", true},
                                  {"rdp-gateways", true},   {"web-bookmarks", true},
                                  {"remote-console", true}, {"vnc-gateways", false}};
  c.RemoteDesktopInteraction = true;
  c.RemoteConsoleEnabled = false;
  c.VncGatewaysList = *foundation::preferences::StringifyVncGateway(vnc, {});
  c.RdpGatewaysList = *foundation::preferences::StringifyRdpGateway(rdp1, {}) + "|not a gateway|" +
                      *foundation::preferences::StringifyRdpGateway(rdp2, {});
  c.WebBookmarksList = "Router;http://192.0.2.1/";
  auto t = Make(std::move(c));
  Connect(t);

  // "info" from the connection, then the announcement in its order.
  ASSERT_TRUE(WaitForReceived(5));
  const std::vector<json> got = Received();
  std::vector<std::string> types;
  for (const json& m : got) types.push_back(m.value("type", ""));
  EXPECT_THAT(types,
              ElementsAre("info", "vnc-gateways", "rdp-gateways", "web-bookmarks", "runtime-capabilities"));
  // Without "vnc-gateways" the list is sent, empty.
  EXPECT_EQ(got[1]["message"], json::array());
  EXPECT_TRUE(t->VncGateways().empty());
  // The RDP list: the two good items, in order, every field; the bar
  // escaped in the first name stays inside it.
  EXPECT_EQ(browser_events_.With("data:")[2],
            R"(data:{"type":"rdp-gateways","message":[)"
            R"({"name":"desk|top","credentials":{"username":"ann","password":"rdp-secret-1"},)"
            R"("destination":{"ip":"192.0.2.20","port":3389},"certificateSHA256":"AB:CD"},)"
            R"({"name":"server","credentials":{"username":"bob","password":"rdp-secret-2"},)"
            R"("destination":{"ip":"192.0.2.21","port":3390}}]})");
  EXPECT_EQ(t->RdpGateways(), (std::vector<foundation::network_records::RdpGateway>{rdp1, rdp2}));
  EXPECT_EQ(got[3]["message"], json::parse(R"([{"name":"Router","url":"http://192.0.2.1/"}])"));
  // The capabilities, in their order: console off by the device's switch,
  // annotations on the device's own overlay.
  EXPECT_EQ(browser_events_.With("data:")[4],
            R"(data:{"type":"runtime-capabilities","message":{"remoteDesktop":true,)"
            R"("remoteDesktopInteraction":true,"fileTransfer":false,"fileTransferRead":false,)"
            R"("fileTransferWrite":false,"remoteConsole":false,"runtimeLogs":false,"taskManager":false,)"
            R"("vncGateways":false,"rdpGateways":true,"webBookmarks":true,"networkDiscovery":false,)"
            R"("remoteDesktopCursorProtocol":"separate-v1","remoteDesktopAnnotations":"physical-v1",)"
            R"("remoteDesktopAllDisplays":"horizontal-v1"}})");
  EXPECT_EQ(recording_.log.With("rd.init").size(), 1u);
  // The log names the gateways but never their passwords.
  EXPECT_THAT(log_.Text(), HasSubstr(R"(RDP gateways: [{"name":"desk|top")"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("rdp-secret")));

  // What the browser sends reaches the seven handlers, in order: its own
  // "info" first, which the connection handled and passed on.
  Data start;
  start.type = "start-vnc";
  start.name = "lab";
  ASSERT_TRUE(browser_->Send(start));
  ASSERT_TRUE(recording_.log.WaitFor("terminal:start-vnc"));
  std::vector<std::string> dispatched;
  for (const auto& e : recording_.log.Entries()) {
    if (e.find(':') != std::string::npos && !e.starts_with("rd.")) dispatched.push_back(e);
  }
  std::vector<std::string> expected = Dispatched("info");
  for (const auto& e : Dispatched("start-vnc")) expected.push_back(e);
  EXPECT_EQ(dispatched, expected);

  // The overlay's status goes to the browser on "control".
  recording_.overlay->SendStatus(json{{"active", true}});
  ASSERT_TRUE(browser_events_.WaitFor(
      R"(data:{"message":{"active":true},"type":"remote-desktop-annotations-status"})"));

  // Data channels: "file" without a file-transfer right and the recovery
  // channel of an ordinary session are closed at once; the cursor channel
  // goes to the remote desktop; other labels are left alone.
  ASSERT_TRUE(browser_peer_->CreateDataChannel("other-v1"));
  ASSERT_TRUE(browser_peer_->CreateDataChannel("file"));
  ASSERT_TRUE(browser_peer_->CreateDataChannel("local-admin-recovery-v1"));
  ASSERT_TRUE(browser_peer_->CreateDataChannel("remote-desktop-cursor-v1"));
  ASSERT_TRUE(browser_events_.WaitFor("closed:file"));
  ASSERT_TRUE(browser_events_.WaitFor("closed:local-admin-recovery-v1"));
  ASSERT_TRUE(recording_.log.WaitFor("rd.cursor:remote-desktop-cursor-v1"));
  ASSERT_TRUE(recording_.log.WaitFor("rd.state:other-v1:open"));
  EXPECT_TRUE(recording_.log.With("file.attach").empty());
  EXPECT_TRUE(recording_.log.With("recovery.attach").empty());
  auto other = browser_peer_->GetDataChannel("other-v1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->ReadyState(), webrtc_stack::DataChannelState::kOpen);
  EXPECT_TRUE(log_.HasLine("debug", "datachannel created other-v1"));

  // The browser leaves: the tunnel's own listeners end its context before
  // those registered after it run.
  ASSERT_TRUE(t->On(webrtc_connection::kEventClose, [this, weak = std::weak_ptr<TunnelConnection>(t)] {
    auto tunnel = weak.lock();
    device_.Add(std::string("creator-close:") +
                (tunnel && tunnel->Done().stop_requested() ? "ended" : "live"));
  }));
  (void)browser_->Reset();
  ASSERT_TRUE(device_.WaitFor("creator-close:"));
  EXPECT_THAT(device_.With("creator-close:"), ElementsAre("creator-close:ended"));
}

TEST_F(SessionTest, ChannelsFollowTheFileTransferAndRecoveryRights) {
  Config c = Base();
  // Reading only, and a recovery session with its hook.
  c.UserCapabilities = std::map<std::string, bool>{{"file-transfer-read", true}};
  c.LocalAdminRecovery = true;
  c.ResetLocalAdminPassword = [](const std::string&) { return Ok(); };
  recording_.overlay_available = false;
  auto t = Make(std::move(c));
  Connect(t);
  ASSERT_TRUE(WaitForReceived(5));
  const json caps = Received()[4]["message"];
  EXPECT_TRUE(caps["fileTransferRead"]);
  EXPECT_FALSE(caps["fileTransferWrite"]);
  EXPECT_TRUE(caps["fileTransfer"]);
  EXPECT_FALSE(caps["remoteDesktop"]);
  EXPECT_FALSE(caps.contains("remoteDesktopCursorProtocol"));
  EXPECT_FALSE(caps.contains("remoteDesktopAllDisplays"));
  EXPECT_FALSE(caps.contains("remoteDesktopAnnotations"));
  EXPECT_TRUE(recording_.log.With("rd.init").empty()) << "no remote desktop without its right";

  ASSERT_TRUE(browser_peer_->CreateDataChannel("status"));
  ASSERT_TRUE(browser_peer_->CreateDataChannel("local-admin-recovery-v1"));
  ASSERT_TRUE(browser_peer_->CreateDataChannel("remote-desktop-cursor-v1"));
  ASSERT_TRUE(recording_.log.WaitFor("file.attach:status"));
  ASSERT_TRUE(recording_.log.WaitFor("recovery.attach:local-admin-recovery-v1"));
  // Without "remote-desktop" the cursor channel is closed by the tunnel.
  ASSERT_TRUE(browser_events_.WaitFor("closed:remote-desktop-cursor-v1"));
  EXPECT_TRUE(recording_.log.With("rd.cursor").empty());

  // Reset after a connected session: the connection is reset too.
  EXPECT_TRUE(t->Reset());
  EXPECT_EQ(t->Peer(), nullptr);
  EXPECT_TRUE(t->Done().stop_requested());
}

}  // namespace
}  // namespace lumora::tunnel::tunnel_connection

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  lumora::foundation::logger::SetDebug(true);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
