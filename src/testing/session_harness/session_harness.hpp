#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/executors/executors.hpp"
#include "foundation/base/result.hpp"
#include "foundation/utils/process.hpp"
#include "testing/browser/browser.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_cloud/test_signalling.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/tunnel_connection/features.hpp"

namespace lumora::foundation::device {
class Device;
}  // namespace lumora::foundation::device
namespace lumora::foundation::features {
class Features;
}  // namespace lumora::foundation::features
namespace lumora::foundation::preferences {
class Preferences;
}  // namespace lumora::foundation::preferences
namespace lumora::foundation::setup {
class Setup;
}  // namespace lumora::foundation::setup

// Test-only: a cloud-requested session end to end, set up once for every
// test and benchmark that needs one. The runtime core (`App`) with the real
// session manager and tunnels talks to the test cloud (over HTTPS, with the
// cloud's own CA) and the test signalling service; the cloud answers the
// connection-request poll with the list the caller sets and everything else
// with an empty success; the caller runs the polls itself (the core's
// scheduler waits an hour); a headless Chromium page plays the cloud's web
// client when the caller opens one.
//
// Needs the tests' network namespace (no STUN server answers inside it:
// host candidates only); the caller enters it and checks for the browser.
// List() may be called from any thread; everything else from the test's
// thread. The hooks run on the test cloud's threads.
namespace lumora::testing::session_harness {

// One entry of the cloud's connection-request list, for user 3 ("ann").
nlohmann::json ConnectionRecord(std::int64_t id, std::string_view status, std::string_view type,
                                std::string data = "");

struct SessionHarnessOptions {
  // The feature parts of every tunnel (tunnel_sessions::Factory's).
  tunnel::tunnel_connection::Features features;
  // Changes the preferences before the core is built; only the file name
  // is set before.
  std::function<void(foundation::preferences::Preferences&)> preferences;
  // The application's code (its name is the runtime's).
  std::string application_code = "T1";
  // True: every confirmation of a session sends its heart-beat; false: the
  // core's own heart-beat age.
  bool heart_beat_every_confirmation = true;
  // Called with the list as the poll's answer is made, on the cloud's
  // thread, before the answer is written to the device. The list's lock is
  // held: the hook must not call List().
  std::function<void(const std::vector<nlohmann::json>& listed)> on_poll;
  // Called with every other request the cloud receives, on the cloud's
  // thread, before the cloud answers it.
  std::function<void(const test_cloud::RecordedRequest&)> on_request;
  // Adds components of the core (a host scan, the tunnels' tools) before
  // it is built.
  std::function<void(app::Components& components)> components;
  // Where the signalling service listens (and where the page joins it): an
  // address of this host that the browser reaches.
  std::string signalling_address = "127.0.0.1";
};

class SessionHarness {
 public:
  // Starts the cloud and the signalling service, then builds the core.
  static Result<std::unique_ptr<SessionHarness>> Start(SessionHarnessOptions options = {});
  // Closes the browser, then the core, then the session manager.
  ~SessionHarness();
  SessionHarness(const SessionHarness&) = delete;
  SessionHarness& operator=(const SessionHarness&) = delete;

  // What the cloud lists at the next polls.
  void List(std::vector<nlohmann::json> records);
  // One connection-request poll of the core, as its scheduler runs it.
  void Poll();

  // Launches the browser and opens `page` of tests/browser/pages with
  // `params` handed to its lumoraStart.
  Status OpenPage(std::string_view page, const nlohmann::json& params, browser::BrowserOptions options = {});
  // The same, with the page (its shared scripts inlined) served by the test
  // cloud over plain HTTP at "/pages/<page>" of 127.0.0.1: a secure context
  // (crypto.subtle, for one), which a page handed over as text is not.
  Status OpenPageFromLocalOrigin(std::string_view page, const nlohmann::json& params,
                                 browser::BrowserOptions options = {});
  // The parameters of a page that joins `room` (the device's answer with
  // "room" and "password") through the signalling service.
  nlohmann::json JoinParams(const nlohmann::json& room) const;

  // The private data directory of the core.
  const test_support::TempDir& dir() const { return dir_; }
  test_cloud::TestCloud& cloud() { return *cloud_; }
  test_cloud::TestSignalling& signalling() { return *signalling_; }
  foundation::preferences::Preferences& preferences() { return *preferences_; }
  foundation::device::Device& device() { return *device_; }
  app::App& app() { return *app_; }
  app::WebrtcSessions& sessions() { return *sessions_; }
  // Only after OpenPage.
  browser::Browser& browser() { return *browser_; }

 private:
  SessionHarness() = default;
  Status Build(SessionHarnessOptions options);

  test_support::TempDir dir_;
  std::unique_ptr<test_cloud::TestCloud> cloud_;
  std::unique_ptr<test_cloud::TestSignalling> signalling_;
  std::mutex list_mu_;
  std::vector<nlohmann::json> list_;
  std::shared_ptr<foundation::setup::Setup> setup_;
  std::shared_ptr<foundation::preferences::Preferences> preferences_;
  std::shared_ptr<foundation::device::Device> device_;
  std::shared_ptr<foundation::features::Features> features_;
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  // The process's executors: outlive the sessions and the core.
  app::executors::Executors executors_;
  std::shared_ptr<app::WebrtcSessions> sessions_;
  std::shared_ptr<app::App> app_;
  std::unique_ptr<browser::Browser> browser_;
};

}  // namespace lumora::testing::session_harness
