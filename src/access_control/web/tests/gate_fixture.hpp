#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/web/tests/shared_fixture.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/preferences/preferences.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

// A data directory, a preferences file and a device record for building a
// WebAccessControl the way the runtime does, plus request and reply helpers for
// calling its handlers directly.
namespace lumora::access_control::web::gate_test {

using Mode = WebAccessControl::Mode;
using foundation::preferences::Preferences;

using web_test::kUserPassword;

class Env {
 public:
  Env() {
    prefs_ = std::make_shared<Preferences>();
    prefs_->fileName = dir_.File(".preferences.env");
  }

  // The configuration of a start-up in `dataPath` (the temporary directory
  // when empty).
  WebAccessControlConfig Config(std::string dataPath = {}) {
    WebAccessControlConfig c;
    c.DataPath = dataPath.empty() ? dir_.str() : std::move(dataPath);
    c.Preferences = prefs_;
    c.Device = [device = device_] { return *device; };
    c.ApplicationName = "zk-lumora-runtime";
    c.Clock = clock_;
    c.StoreOptions.durable = false;
    c.StoreOptions.lock_wait = std::chrono::milliseconds(50);
    return c;
  }
  std::shared_ptr<WebAccessControl> Start(std::string dataPath = {}) {
    return WebAccessControl::Initialize(Config(std::move(dataPath)));
  }

  testing::test_support::TempDir dir_;
  std::shared_ptr<Preferences> prefs_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ = std::make_shared<testing::fake_clock::FakeClock>();
  // The device record the reader hands out (change it between calls).
  std::shared_ptr<DeviceIdentity> device_ = std::make_shared<DeviceIdentity>(DeviceIdentity{.exists = true});
};

// A request over TLS from a remote caller (the secure cookie profile).
inline http::Request Remote(std::string method, std::string path, std::string remote = "192.0.2.2:40000") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  r.tls = true;
  r.remote_addr = std::move(remote);
  r.local_addr = "192.0.2.1:443";
  r.host = "192.0.2.1";
  return r;
}

// The same from the machine itself.
inline http::Request Loopback(std::string method, std::string path) {
  return Remote(std::move(method), std::move(path), "127.0.0.1:5000");
}

inline nlohmann::json Body(const http::BufferedResponse& w) {
  return nlohmann::json::parse(w.body(), nullptr, /*allow_exceptions=*/false);
}

// The JSON error body {code, message}.
inline nlohmann::json ErrorBody(std::string_view code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"message", message}};
}

}  // namespace lumora::access_control::web::gate_test
