// POST "/register" (the first set-up of a device from the web interface),
// GET "/device-details" (the device record with the cloud service's data
// about it) and "/runtime-mode" (the logger's debug and silent switches of
// this process).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/ports.hpp"
#include "app/device_status/device_view.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/device/device.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/request/request.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app {
namespace {

namespace hp = webserver::handler_pattern;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kRegisterPath = "/register";
constexpr std::string_view kDeviceDetailsPath = "/device-details";
constexpr std::string_view kRuntimeModePath = "/runtime-mode";

constexpr std::string_view kErrorParsingData = "Error parsing the data";
constexpr std::string_view kErrorHashingPassword = "Error hashing password";
constexpr std::string_view kErrorSavingData = "Error saving data";
constexpr std::string_view kErrorGettingDeviceInformation = "Error getting device information";
constexpr std::string_view kDeviceNotLogged = "The device is not logged yet";

constexpr std::string_view kCodeAccessControl = "ERR_ACCESS_CONTROL";
constexpr std::string_view kMessageAdministratorUnavailable = "Administrator account is unavailable";
constexpr std::string_view kCodePasswordPolicy = "ERR_PASSWORD_POLICY";
constexpr std::string_view kCodePolicyUpdate = "ERR_POLICY_UPDATE";
constexpr std::string_view kMessagePolicyUpdate = "Unable to initialize access policies";
constexpr std::string_view kCodePermissionDenied = "ERR_PERMISSION_DENIED";
constexpr std::string_view kMessagePermissionDenied = "Permission denied";

constexpr std::string_view kCodeRegistrationInProgress = "ERR_REGISTRATION_IN_PROGRESS";
constexpr std::string_view kMessageRegistrationInProgress =
    "A registration of the device is already in progress";

constexpr std::string_view kAccessControlManage = "access-control.manage";
constexpr std::string_view kActionAuthorize = "authorize";
constexpr std::string_view kResultDenied = "denied";

// An optional member of a request body: absent or null gives nothing, a
// value of another type is an error.
template <typename T>
Result<std::optional<T>> OptionalMember(const json& body, std::string_view name) {
  const json* member = hp::FindMember(body, name);
  if (member == nullptr || member->is_null()) return std::optional<T>();
  constexpr bool kBoolean = std::is_same_v<T, bool>;
  if (kBoolean ? !member->is_boolean() : !member->is_string()) {
    std::string message(name);
    message += kBoolean ? " is not a boolean" : " is not a string";
    return Fail(std::move(message));
  }
  return std::optional<T>(member->get<T>());
}

// A body that is an object, or null (which sets nothing).
Result<json> ParseObjectBody(std::string_view text) {
  Result<json> body = hp::parseBody(text);
  if (!body) return body;
  if (!body->is_object() && !body->is_null()) return Fail(std::string("the body is not a JSON object"));
  return body;
}

struct RegistrationBody {
  bool settingsRequireAuth = false;
  std::string settingsPassword;
};

Result<RegistrationBody> ParseRegistrationBody(std::string_view text) {
  Result<json> body = ParseObjectBody(text);
  if (!body) return std::move(body).error();
  auto requireAuth = OptionalMember<bool>(*body, "settingsRequireAuth");
  if (!requireAuth) return std::move(requireAuth).error();
  auto password = OptionalMember<std::string>(*body, "settingsPassword");
  if (!password) return std::move(password).error();
  return RegistrationBody{.settingsRequireAuth = requireAuth->value_or(false),
                          .settingsPassword = password->value_or("")};
}

struct RuntimeModeBody {
  std::optional<bool> debugMode;
  std::optional<bool> silentMode;
};

Result<RuntimeModeBody> ParseRuntimeModeBody(std::string_view text) {
  Result<json> body = ParseObjectBody(text);
  if (!body) return std::move(body).error();
  auto debug = OptionalMember<bool>(*body, "debugMode");
  if (!debug) return std::move(debug).error();
  auto silent = OptionalMember<bool>(*body, "silentMode");
  if (!silent) return std::move(silent).error();
  return RuntimeModeBody{.debugMode = *debug, .silentMode = *silent};
}

// The cloud service's data about the device; empty when the request fails
// (logged).
device_status::DeviceData FetchDeviceData(foundation::request::Request& rest, std::int32_t id) {
  device_status::DeviceData data;
  json reply;
  Status st = rest.Get("devices/" + std::to_string(id) + "/device", {}, nullptr, &reply);
  if (st) {
    try {
      if (!reply.is_object()) throw json::type_error::create(302, "the reply is not an object", &reply);
      if (const auto it = reply.find("device"); it != reply.end()) it->get_to(data);
    } catch (const json::exception& e) {
      st = Fail(std::string("invalid device information: ") + e.what());
    }
  }
  if (!st) {
    foundation::logger::Info(kErrorGettingDeviceInformation);
    foundation::logger::Error(st.error());
    return {};
  }
  return data;
}

// The registration's reply: {"deviceId": id}, 0 while the device has none.
void WriteDeviceId(webserver::http::ResponseWriter& w, std::int32_t id) {
  hp::writeJSONResult(w, ordered_json{{"deviceId", id}});
}

// Holds the App's registration flag (set by its taker) until released or
// dropped.
class RegistrationSlot {
 public:
  explicit RegistrationSlot(std::atomic<bool>& running) : running_(running) {}
  ~RegistrationSlot() { Release(); }
  RegistrationSlot(const RegistrationSlot&) = delete;
  RegistrationSlot& operator=(const RegistrationSlot&) = delete;
  void Release() {
    if (!released_.exchange(true)) running_.store(false);
  }

 private:
  std::atomic<bool>& running_;
  std::atomic<bool> released_{false};
};

void ReplyParseError(webserver::http::ResponseWriter& w, const Error& err) {
  foundation::logger::Info(kErrorParsingData);
  foundation::logger::Error(err);
  webserver::http::Error(w, kErrorParsingData, 500);
}

}  // namespace

void App::RegisterHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!device_status::OpenEndpoint(accessControl_.get(), kRegisterPath, {"POST"}, w, r)) return;
  AccessControl& access = *accessControl_;

  // Everything this changes (the administrator's password, the policies,
  // the device's identity at the cloud service) belongs to whoever manages
  // the access control: only a signed-in user holding that right, on a new
  // device as on a registered one. On a new device that is the built-in
  // administrator, signed in with its generated first password.
  if (access.HasStore() && !access.RequestAllowed(r, kAccessControlManage)) {
    access.AuditRequest(r, kActionAuthorize, kAccessControlManage, kResultDenied, kCodePermissionDenied);
    hp::writeAccessError(w, 403, kCodePermissionDenied, kMessagePermissionDenied);
    return;
  }

  Result<RegistrationBody> body = ParseRegistrationBody(r.body);
  if (!body) {
    ReplyParseError(w, body.error());
    return;
  }

  // One registration at a time: it may wait for the cloud service for as
  // long as that refuses the device, and nothing is changed for a second
  // one meanwhile.
  if (registrationRunning_.exchange(true)) {
    hp::writeAccessError(w, 409, kCodeRegistrationInProgress, kMessageRegistrationInProgress);
    return;
  }
  const auto slot = std::make_shared<RegistrationSlot>(registrationRunning_);

  if (access.HasStore()) {
    // A preferences writer (the administrator's legacy shadow, the
    // settings switch and the file).
    std::unique_lock preferencesLock(preferencesMu_);
    if (body->settingsRequireAuth) {
      if (Status set = access.SetAdministratorPassword(r, body->settingsPassword); !set) {
        if (set.error().code() == kErrAdministratorUnavailable) {
          foundation::logger::Info(kMessageAdministratorUnavailable);
          foundation::logger::Error(set.error());
          hp::writeAccessError(w, 500, kCodeAccessControl, kMessageAdministratorUnavailable);
        } else {
          hp::writeAccessError(w, 400, kCodePasswordPolicy, set.error().message());
        }
        return;
      }
    }
    if (Status configured = access.ConfigureInitialPolicies(body->settingsRequireAuth); !configured) {
      foundation::logger::Info(kMessagePolicyUpdate);
      foundation::logger::Error(configured.error());
      hp::writeAccessError(w, 500, kCodePolicyUpdate, kMessagePolicyUpdate);
      return;
    }
    // The store guards the API now, whatever the body asked for.
    Preferences_->Update([](foundation::preferences::Values& v) { v.SettingsRequireAuth = true; });
    if (Status saved = Preferences_->Save(); !saved) {
      foundation::logger::Info(kErrorSavingData);
      foundation::logger::Error(saved.error());
      webserver::http::Error(w, kErrorSavingData, 500);
      return;
    }
  } else {
    // Hashed before the writers' lock is taken: it takes a while.
    Result<std::string> hash = foundation::crypto::HashPassword(body->settingsPassword);
    if (!hash) {
      foundation::logger::Info(kErrorHashingPassword);
      foundation::logger::Error(hash.error());
      webserver::http::Error(w, kErrorHashingPassword, 500);
      return;
    }
    std::unique_lock preferencesLock(preferencesMu_);
    Preferences_->Update([&](foundation::preferences::Values& v) {
      v.SettingsRequireAuth = body->settingsRequireAuth;
      v.SettingsPassword = *hash;
    });
    if (Status saved = Preferences_->Save(); !saved) {
      foundation::logger::Info(kErrorSavingData);
      foundation::logger::Error(saved.error());
      webserver::http::Error(w, kErrorSavingData, 500);
      return;
    }
  }

  // Registers or logs in, retrying until the cloud service accepts the
  // device or the runtime stops; the reply waits for it. A device logged in
  // already (or a runtime stopping) has nothing to wait for.
  if (logged_.load() || stopping_.load() || ctx_.stop_requested()) {
    slot->Release();
    WriteDeviceId(w, DeviceId());
    return;
  }
  const std::shared_ptr<webserver::http::DeferredReply> later = webserver::http::DeferReply(r);
  if (!later) {
    // A request that no server carries (made by hand) is answered here.
    InitDevice();
    slot->Release();
    WriteDeviceId(w, DeviceId());
    return;
  }
  // The wait runs on a task of its own; the request's handler thread is
  // free meanwhile. The client going away does not stop it: the device
  // stays registered, and the web interface sees it in "/auth/config".
  const bool started = StartTask([this, later, slot] {
    InitDevice();
    slot->Release();
    later->Finish([id = DeviceId()](webserver::http::ResponseWriter& reply) { WriteDeviceId(reply, id); });
  });
  if (!started) {
    // The shutdown has begun: no registration runs any more.
    slot->Release();
    later->Finish([id = DeviceId()](webserver::http::ResponseWriter& reply) { WriteDeviceId(reply, id); });
  }
}

struct App::DeviceDetailsFetch {
  std::vector<std::function<void(const device_status::DeviceData&)>> replies;
};

void App::DeviceDetailsHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!device_status::OpenEndpoint(accessControl_.get(), kDeviceDetailsPath, {"GET"}, w, r)) return;
  AccessControl& access = *accessControl_;

  std::int32_t id = 0;
  std::string password;
  {
    std::lock_guard lock(deviceMu_);
    id = Device_->Id;
    password = Device_->Password;
  }
  const bool logged = logged_.load();
  if (id > 0 && !logged) {
    hp::replyRequestError(w, hp::RequestError{.statusCode = 425, .message = std::string(kDeviceNotLogged)});
    return;
  }

  std::optional<std::string> shownPassword;
  if (access.RequestAllowed(r, device_status::kDeviceManage) &&
      device_status::SecretsShown(access, Preferences_->Snapshot()))
    shownPassword = std::move(password);
  const auto body = [id, shownPassword, logged](const device_status::DeviceData& data) {
    return ordered_json{{"device", device_status::DeviceStructJSON(id, shownPassword, logged, data)}};
  };

  // A device without an id has nothing at the cloud service to ask about.
  if (id <= 0) {
    hp::writeJSONResult(w, body({}));
    return;
  }
  const std::shared_ptr<webserver::http::DeferredReply> later = webserver::http::DeferReply(r);
  if (!later) {
    // A request that no server carries (made by hand) is answered here.
    hp::writeJSONResult(w, body(FetchDeviceData(Rest(), id)));
    return;
  }
  // The reply waits for the cloud service without a handler thread: it
  // joins the request to the cloud that runs, or starts one.
  auto reply = [later, body](const device_status::DeviceData& data) {
    later->Finish(
        [json = body(data)](webserver::http::ResponseWriter& out) { hp::writeJSONResult(out, json); });
  };
  {
    std::lock_guard lock(deviceDetailsMu_);
    if (deviceDetailsFetch_) {
      deviceDetailsFetch_->replies.push_back(std::move(reply));
      return;
    }
    deviceDetailsFetch_ = std::make_shared<DeviceDetailsFetch>();
    deviceDetailsFetch_->replies.push_back(std::move(reply));
  }
  const auto answer = [this](const device_status::DeviceData& data) {
    std::shared_ptr<DeviceDetailsFetch> fetch;
    {
      std::lock_guard lock(deviceDetailsMu_);
      fetch = std::move(deviceDetailsFetch_);
    }
    if (fetch) {
      for (const auto& waiting : fetch->replies) waiting(data);
    }
  };
  if (!StartTask([this, id, answer] { answer(FetchDeviceData(Rest(), id)); })) {
    // The shutdown has begun: the replies go without the cloud's data.
    answer({});
  }
}

void App::RuntimeModeHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!device_status::OpenEndpoint(accessControl_.get(), kRuntimeModePath, {"GET", "POST"}, w, r)) return;

  if (r.method == "POST") {
    Result<RuntimeModeBody> body = ParseRuntimeModeBody(r.body);
    if (!body) {
      ReplyParseError(w, body.error());
      return;
    }
    // The debug switch first, so that the silent line is logged under the
    // new debug setting.
    if (body->debugMode) {
      foundation::logger::SetDebug(*body->debugMode);
      foundation::logger::Infof("Runtime debug mode set to {}", *body->debugMode);
    }
    if (body->silentMode) {
      foundation::logger::SetSilent(*body->silentMode);
      foundation::logger::Infof("Runtime silent mode set to {}", *body->silentMode);
    }
  }
  hp::writeJSONResult(w, ordered_json{{"debugMode", foundation::logger::DebugEnabled()},
                                      {"silentMode", foundation::logger::SilentEnabled()}});
}

}  // namespace lumora::app
