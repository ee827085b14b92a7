#pragma once

// Test-only: what the remote-desktop browser tests do with the page that
// plays the cloud's web client (tests/browser/pages/remote_desktop.html):
// the cloud's request that gives the page its room, the control messages it
// sends, and the device's envelopes and video figures it has seen.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/browser/browser.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"

namespace lumora::integration {

// The cloud lists connection request `id` with `metadata` and the device
// answers it: the room the device put for it ("room", "password"), or null
// when it put none or something else.
inline nlohmann::json RequestRoom(testing::session_harness::SessionHarness& h, std::int64_t id,
                                  const std::string& metadata) {
  h.List({testing::session_harness::ConnectionRecord(id, "request", "webrtc", metadata)});
  h.Poll();
  const auto puts = h.cloud().Requests("PUT", "/connections/" + std::to_string(id));
  if (puts.size() != 1) return nullptr;
  const auto data = puts[0].form.find("data");
  if (data == puts[0].form.end() || data->second.empty()) return nullptr;
  nlohmann::json room = nlohmann::json::parse(data->second.front(), nullptr, false);
  if (!room.is_object() || !room.contains("room")) return nullptr;
  return room;
}

// Sends a control message from the page; whether the page took it.
inline Result<nlohmann::json> SendControl(testing::browser::Browser& page, std::string_view type,
                                          const nlohmann::json& message) {
  return page.Evaluate("sendControl(" + nlohmann::json{{"type", type}, {"message", message}}.dump() + ")");
}

// The next envelope of this type (and, when given, matching `match`) that
// the page received; the others stay for later waits.
inline std::optional<nlohmann::json> NextEnvelope(testing::browser::Browser& page, std::string_view type,
                                                  const std::function<bool(const nlohmann::json&)>& match,
                                                  std::chrono::milliseconds deadline,
                                                  std::string* problem = nullptr) {
  auto m = page.WaitForEvent(
      [&](const nlohmann::json& e) {
        if (e.value("type", "") != "message" || !e.contains("envelope") || !e["envelope"].is_object())
          return false;
        const nlohmann::json& envelope = e["envelope"];
        return envelope.value("type", "") == type && (!match || match(envelope));
      },
      deadline);
  if (!m) {
    if (problem != nullptr) *problem = m.error().message();
    return std::nullopt;
  }
  return (*m)["envelope"];
}

// Every envelope of this type the page received so far, in order.
inline std::vector<nlohmann::json> Envelopes(testing::browser::Browser& page, std::string_view type) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& e : page.Events()) {
    if (e.value("type", "") == "message" && e.contains("envelope") && e["envelope"].is_object() &&
        e["envelope"].value("type", "") == type)
      out.push_back(e["envelope"]);
  }
  return out;
}

// The page's figures of the video it shows (an empty object when it gave
// none).
inline nlohmann::json VideoStats(testing::browser::Browser& page) {
  Result<nlohmann::json> s = page.Evaluate("videoStats()");
  return s ? *s : nlohmann::json::object();
}

}  // namespace lumora::integration
