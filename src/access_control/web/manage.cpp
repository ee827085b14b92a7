#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_control/store/capabilities.hpp"
#include "access_control/store/detail/codec.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

// The "/access-control/" endpoints: local users, groups, public-access
// policies and the audit log for administrators, and a signed-in user's own
// login sessions. Each handler runs behind its authorisation wrapper, holds
// no lock, and leaves the serialisation of concurrent changes to the
// store's write transactions; every successful change is audited.
namespace lumora::access_control::web {
namespace {

namespace hp = webserver::handler_pattern;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kUsersPath = "/access-control/users";
constexpr std::string_view kUserPrefix = "/access-control/users/";
constexpr std::string_view kGroupsPrefix = "/access-control/groups";
constexpr std::string_view kPoliciesPath = "/access-control/policies";
constexpr std::string_view kAuditPath = "/access-control/audit";
constexpr std::string_view kAuditEventPrefix = "/access-control/audit/";
constexpr std::string_view kSessionsPath = "/access-control/sessions";
constexpr std::string_view kSessionPrefix = "/access-control/sessions/";
constexpr std::string_view kPasswordSegment = "password";

constexpr std::string_view kCodeAccessControl = "ERR_ACCESS_CONTROL";
constexpr std::string_view kCodeInvalidRequest = "ERR_INVALID_REQUEST";
constexpr std::string_view kCodeUserCreate = "ERR_USER_CREATE";
constexpr std::string_view kCodeUserUpdate = "ERR_USER_UPDATE";
constexpr std::string_view kCodeUserDelete = "ERR_USER_DELETE";
constexpr std::string_view kCodeGroupInUse = "ERR_GROUP_IN_USE";
constexpr std::string_view kCodeGroupNotFound = "ERR_GROUP_NOT_FOUND";
constexpr std::string_view kCodeGroupUpdate = "ERR_GROUP_UPDATE";
constexpr std::string_view kCodePolicyUpdate = "ERR_POLICY_UPDATE";
constexpr std::string_view kCodeAuditEventNotFound = "ERR_AUDIT_EVENT_NOT_FOUND";
constexpr std::string_view kCodeSessionNotFound = "ERR_SESSION_NOT_FOUND";

constexpr std::string_view kMessageListUsers = "Unable to list users";
constexpr std::string_view kMessageInvalidUser = "Invalid user";
constexpr std::string_view kMessageUserIdRequired = "User id is required";
constexpr std::string_view kMessageListGroups = "Unable to list groups";
constexpr std::string_view kMessageInvalidGroup = "Invalid group";
constexpr std::string_view kMessageGroupChange = "Unable to change local group";
constexpr std::string_view kMessageListPolicies = "Unable to list policies";
constexpr std::string_view kMessageInvalidPolicies = "Invalid policies";
constexpr std::string_view kMessageClearAudit = "Unable to clear audit";
constexpr std::string_view kMessageReadAudit = "Unable to read audit";
constexpr std::string_view kMessageAuditEventIdRequired = "Audit event id is required";
constexpr std::string_view kMessageDeleteAuditEvent = "Unable to delete audit event";
constexpr std::string_view kMessageAuditEventNotFound = "Audit event not found";
constexpr std::string_view kMessageListSessions = "Unable to list sessions";
constexpr std::string_view kMessageSessionNotFound = "Session not found";
constexpr std::string_view kMessageRevokeSession = "Unable to revoke session";

constexpr std::string_view kActionUserCreate = "user.create";
constexpr std::string_view kActionUserUpdate = "user.update";
constexpr std::string_view kActionUserDelete = "user.delete";
constexpr std::string_view kActionGroupSave = "group.save";
constexpr std::string_view kActionGroupDelete = "group.delete";
constexpr std::string_view kActionGroupChange = "group.change";
constexpr std::string_view kActionPolicyUpdate = "policy.update";
constexpr std::string_view kActionAuditClear = "audit.clear";
constexpr std::string_view kActionAuditDelete = "audit.delete";
constexpr std::string_view kResourceRuntime = "runtime";
constexpr std::string_view kResourceAudit = "audit";

constexpr int kDefaultAuditPageSize = 25;
constexpr int kMaxAuditPageSize = 100;

// Without a store (legacy mode, or failed closed) there is nothing to
// manage: every endpoint answers as the failed-closed wrappers do.
bool Unavailable(http::ResponseWriter& w, const std::shared_ptr<store::Store>& st) {
  if (st) return false;
  writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
  return true;
}

void NoBody(http::ResponseWriter& w, int status) { w.WriteHeader(status); }

// A store failure answered 500: the context at info level, the error text
// at error level, and only the fixed message to the caller.
void StoreFailure(http::ResponseWriter& w, std::string_view message, const Error& error) {
  foundation::logger::Info(message);
  foundation::logger::Error(error);
  writeAccessError(w, 500, kCodeAccessControl, message);
}

// The audit record of a successful change, naming the acting principal.
void AuditSuccess(const Access& access, const http::Request& r, std::string_view action,
                  std::string_view resource) {
  auto principal = access.authenticatePrincipal(r);
  access.auditRequest(r, principal ? principal->get() : nullptr, action, resource, kResultSuccess, "");
}

// The URL path after `prefix` (left whole when it does not start with it)
// with every "/" trimmed from both ends.
std::string_view Tail(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return foundation::text::Trim(path, "/");
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// The records as the store writes them, so that the web interface reads
// the same members the database holds; a user never carries its password
// hash, a session never its token hashes.
ordered_json FromRecord(const std::string& text) {
  ordered_json j = ordered_json::parse(text, nullptr, false);
  return j.is_discarded() ? ordered_json::object() : j;
}

ordered_json UserJSON(const store::User& user) {
  ordered_json j = FromRecord(store::detail::EncodeUserRecord(user));
  j.erase("passwordHash");
  return j;
}

ordered_json GroupJSON(const store::Group& group) { return FromRecord(store::detail::EncodeGroup(group)); }

ordered_json PolicyJSON(const store::Policy& policy) {
  return FromRecord(store::detail::EncodePolicy(policy));
}

ordered_json SessionJSON(store::Session session) {
  session.AccessHash.clear();
  session.RefreshHash.clear();
  return FromRecord(store::detail::EncodeSession(session));
}

ordered_json AuditEventJSON(const store::AuditEvent& event) {
  return FromRecord(store::detail::EncodeAuditEvent(event));
}

template <typename T, typename F>
ordered_json ListJSON(const std::vector<T>& items, F&& encode) {
  ordered_json list = ordered_json::array();
  for (const T& item : items) list.push_back(encode(item));
  return list;
}

// A query parameter as an integer: missing or unparsable counts as 0, and
// a number beyond the range of int is held at its end.
int QueryInt(const http::Request& r, std::string_view name) {
  const std::string raw = r.QueryValue(name);
  std::string_view text = raw;
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  if (text.empty()) return 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return text.starts_with('-') ? INT_MIN : INT_MAX;
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

// ---- request bodies
// Decoded the way the web API decodes every JSON body: member names matched
// without regard to letter case, other members ignored, an absent or null
// member left at its zero value, and any other type mismatch (or a body
// that is not an object) refused as a whole.

class BodyReader {
 public:
  explicit BodyReader(const json& body) : body_(body) {}

  bool String(std::string_view name, std::string& out) const {
    const json* m = hp::FindMember(body_, name);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
  }
  bool OptionalString(std::string_view name, std::optional<std::string>& out) const {
    const json* m = hp::FindMember(body_, name);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
  }
  bool Bool(std::string_view name, bool& out) const {
    const json* m = hp::FindMember(body_, name);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_boolean()) return false;
    out = m->get<bool>();
    return true;
  }
  // A permission set: an object of capability codes to booleans.
  bool Permissions(std::string_view name, std::optional<store::PermissionSet>& out) const {
    const json* m = hp::FindMember(body_, name);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_object()) return false;
    store::PermissionSet set;
    for (const auto& [code, held] : m->items()) {
      if (!held.is_boolean()) return false;
      set[code] = held.get<bool>();
    }
    out = std::move(set);
    return true;
  }
  const json* Member(std::string_view name) const { return hp::FindMember(body_, name); }

 private:
  const json& body_;
};

// A body that is JSON but not of the endpoint's shape, logged as the web
// API's body reader logs a decoding failure.
std::nullopt_t Refused(std::string_view what) {
  foundation::logger::Info("Error parsing the body json");
  foundation::logger::Error(what);
  return std::nullopt;
}

// Parses the body as a JSON object (parseBody logs its own failures).
std::optional<json> ParseObject(std::string_view text) {
  auto parsed = hp::parseBody(text);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) return Refused("request body is not a JSON object");
  return std::move(*parsed);
}

struct NewUserBody {
  std::string username;
  std::string displayName;
  std::string password;
  store::PermissionSet permissions;
  std::string groupId;
};

std::optional<NewUserBody> ParseNewUser(std::string_view text) {
  auto body = ParseObject(text);
  if (!body) return std::nullopt;
  const BodyReader in(*body);
  NewUserBody out;
  std::optional<store::PermissionSet> permissions;
  if (!in.String("username", out.username) || !in.String("displayName", out.displayName) ||
      !in.String("password", out.password) || !in.Permissions("permissions", permissions) ||
      !in.String("groupId", out.groupId)) {
    return Refused("invalid user body");
  }
  if (permissions) out.permissions = std::move(*permissions);
  return out;
}

struct UserUpdateBody {
  std::string displayName;
  bool enabled = false;
  std::optional<store::PermissionSet> permissions;
  std::optional<std::string> groupId;  // absent: the group stays
  std::string permissionMode;
};

std::optional<UserUpdateBody> ParseUserUpdate(std::string_view text) {
  auto body = ParseObject(text);
  if (!body) return std::nullopt;
  const BodyReader in(*body);
  UserUpdateBody out;
  if (!in.String("displayName", out.displayName) || !in.Bool("enabled", out.enabled) ||
      !in.Permissions("permissions", out.permissions) || !in.OptionalString("groupId", out.groupId) ||
      !in.String("permissionMode", out.permissionMode)) {
    return Refused("invalid user body");
  }
  return out;
}

struct GroupBody {
  std::string name;
  std::string description;
  store::PermissionSet permissions;
};

std::optional<GroupBody> ParseGroup(std::string_view text) {
  auto body = ParseObject(text);
  if (!body) return std::nullopt;
  const BodyReader in(*body);
  GroupBody out;
  std::optional<store::PermissionSet> permissions;
  if (!in.String("name", out.name) || !in.String("description", out.description) ||
      !in.Permissions("permissions", permissions)) {
    return Refused("invalid group body");
  }
  if (permissions) out.permissions = std::move(*permissions);
  return out;
}

std::optional<std::vector<store::Policy>> ParsePolicies(std::string_view text) {
  auto body = ParseObject(text);
  if (!body) return std::nullopt;
  std::vector<store::Policy> out;
  const json* list = BodyReader(*body).Member("policies");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Refused("invalid policies body");
  for (const json& entry : *list) {
    if (!entry.is_object()) return Refused("invalid policies body");
    const BodyReader in(entry);
    store::Policy policy;
    if (!in.String("capability", policy.Capability) || !in.Bool("public", policy.Public) ||
        !in.Bool("locked", policy.Locked)) {
      return Refused("invalid policies body");
    }
    out.push_back(std::move(policy));
  }
  return out;
}

}  // namespace

void WebAccessControl::UsersHandler(http::ResponseWriter& w, http::Request& r) {
  hp::addCorsHeader(w, r);
  if (Unavailable(w, store())) return;
  if (!hp::manageHandler(kUsersPath, w, r, {"GET", "POST"})) return;
  if (r.method == "GET") {
    auto users = store()->Users();
    if (!users) return StoreFailure(w, kMessageListUsers, users.error());
    writeJSON(w, 200, ordered_json{{"users", ListJSON(*users, UserJSON)}});
    return;
  }
  auto body = ParseNewUser(r.body);
  if (!body) return writeAccessError(w, 400, kCodeInvalidRequest, kMessageInvalidUser);
  auto created = store()->CreateUserWithGroup(body->username, body->displayName, body->password,
                                              body->permissions, body->groupId);
  if (!created) return writeAccessError(w, 400, kCodeUserCreate, created.error().message());
  AuditSuccess(access(), r, kActionUserCreate, created->ID);
  writeJSON(w, 201, UserJSON(*created));
}

void WebAccessControl::UserHandler(http::ResponseWriter& w, http::Request& r) {
  hp::addCorsHeader(w, r);
  if (Unavailable(w, store())) return;
  const std::vector<std::string_view> segments = Split(Tail(r.path, kUserPrefix), '/');
  const std::string id(segments.front());
  if (id.empty()) return writeAccessError(w, 400, kCodeInvalidRequest, kMessageUserIdRequired);
  if (segments.size() == 2 && segments[1] == kPasswordSegment) {
    if (r.method != "POST") return NoBody(w, 405);
    return resetUserPassword(w, r, id);
  }
  if (r.method == "PATCH") {
    auto body = ParseUserUpdate(r.body);
    if (!body) return writeAccessError(w, 400, kCodeInvalidRequest, kMessageInvalidUser);
    auto updated = store()->UpdateUserWithGroup(id, body->displayName, body->enabled, body->permissions,
                                                body->groupId, body->permissionMode);
    if (!updated) return writeAccessError(w, 400, kCodeUserUpdate, updated.error().message());
    AuditSuccess(access(), r, kActionUserUpdate, id);
    writeJSON(w, 200, UserJSON(*updated));
    return;
  }
  if (r.method == "DELETE") {
    if (auto deleted = store()->DeleteUser(id); !deleted) {
      return writeAccessError(w, 400, kCodeUserDelete, deleted.error().message());
    }
    AuditSuccess(access(), r, kActionUserDelete, id);
    return NoBody(w, 204);
  }
  NoBody(w, 405);
}

void WebAccessControl::groupError(http::ResponseWriter& w, const http::Request& r, std::string_view id,
                                  const Error& error) const {
  int status = 400;
  std::string_view code = kCodeGroupUpdate;
  if (error == store::ErrGroupInUse) {
    status = 409;
    code = kCodeGroupInUse;
  } else if (error == store::ErrGroupNotFound) {
    status = 404;
    code = kCodeGroupNotFound;
  }
  auto principal = access().authenticatePrincipal(r);
  access().auditRequest(r, principal ? principal->get() : nullptr, kActionGroupChange, id, kResultDenied,
                        code);
  writeAccessError(w, status, code, kMessageGroupChange);
}

void WebAccessControl::GroupsHandler(http::ResponseWriter& w, http::Request& r) {
  hp::addCorsHeader(w, r);
  if (Unavailable(w, store())) return;
  const std::string id(Tail(r.path, kGroupsPrefix));
  if (id.find('/') != std::string::npos) return NoBody(w, 404);
  if (r.method == "OPTIONS") return NoBody(w, 204);
  if (r.method == "GET" && id.empty()) {
    auto groups = store()->Groups();
    if (!groups) return StoreFailure(w, kMessageListGroups, groups.error());
    writeJSON(w, 200, ordered_json{{"groups", ListJSON(*groups, GroupJSON)}});
    return;
  }
  if ((r.method == "POST" && id.empty()) || (r.method == "PATCH" && !id.empty())) {
    auto body = ParseGroup(r.body);
    if (!body) return writeAccessError(w, 400, kCodeInvalidRequest, kMessageInvalidGroup);
    auto saved = store()->SaveGroup(id, body->name, body->description, body->permissions);
    if (!saved) return groupError(w, r, id, saved.error());
    AuditSuccess(access(), r, kActionGroupSave, saved->ID);
    writeJSON(w, id.empty() ? 201 : 200, GroupJSON(*saved));
    return;
  }
  if (r.method == "DELETE" && !id.empty()) {
    if (auto deleted = store()->DeleteGroup(id); !deleted) return groupError(w, r, id, deleted.error());
    AuditSuccess(access(), r, kActionGroupDelete, id);
    return NoBody(w, 204);
  }
  NoBody(w, 405);
}

void WebAccessControl::PoliciesHandler(http::ResponseWriter& w, http::Request& r) {
  hp::addCorsHeader(w, r);
  if (Unavailable(w, store())) return;
  if (!hp::manageHandler(kPoliciesPath, w, r, {"GET", "PUT"})) return;
  if (r.method == "GET") {
    auto policies = store()->Policies();
    if (!policies) return StoreFailure(w, kMessageListPolicies, policies.error());
    ordered_json capabilities = ordered_json::array();
    for (const store::CapabilityDefinition& row : store::CapabilityDefinitions) {
      capabilities.push_back(ordered_json{{"code", row.Code}, {"publicEligible", row.PublicEligible}});
    }
    writeJSON(w, 200,
              ordered_json{{"policies", ListJSON(*policies, PolicyJSON)}, {"capabilities", capabilities}});
    return;
  }
  auto body = ParsePolicies(r.body);
  if (!body) return writeAccessError(w, 400, kCodeInvalidRequest, kMessageInvalidPolicies);
  if (auto set = store()->SetPolicies(*body); !set) {
    return writeAccessError(w, 400, kCodePolicyUpdate, set.error().message());
  }
  AuditSuccess(access(), r, kActionPolicyUpdate, kResourceRuntime);
  NoBody(w, 204);
}

void WebAccessControl::AuditHandler(http::ResponseWriter& w, http::Request& r) {
  hp::addCorsHeader(w, r);
  if (Unavailable(w, store())) return;
  if (!hp::manageHandler(kAuditPath, w, r, {"GET", "DELETE"})) return;
  if (r.method == "DELETE") {
    auto cleared = store()->ClearAudit();
    if (!cleared) return StoreFailure(w, kMessageClearAudit, cleared.error());
    // Written after the clearing, so that the log then holds exactly the
    // record of who cleared it.
    AuditSuccess(access(), r, kActionAuditClear, kResourceAudit);
    writeJSON(w, 200, ordered_json{{"deleted", *cleared}});
    return;
  }
  int page = QueryInt(r, "page");
  int pageSize = QueryInt(r, "pageSize");
  if (pageSize == 0) pageSize = QueryInt(r, "limit");
  if (page < 1) page = 1;
  if (pageSize < 1 || pageSize > kMaxAuditPageSize) pageSize = kDefaultAuditPageSize;
  auto result = store()->AuditPage(page, pageSize);
  if (!result) return StoreFailure(w, kMessageReadAudit, result.error());
  const std::size_t size = static_cast<std::size_t>(pageSize);
  const std::size_t totalPages = std::max<std::size_t>(1, (result->total + size - 1) / size);
  writeJSON(w, 200,
            ordered_json{{"events", ListJSON(result->events, AuditEventJSON)},
                         {"page", page},
                         {"pageSize", pageSize},
                         {"total", result->total},
                         {"totalPages", totalPages}});
}

void WebAccessControl::AuditEventHandler(http::ResponseWriter& w, http::Request& r) {
  hp::addCorsHeader(w, r);
  if (Unavailable(w, store())) return;
  if (r.method != "DELETE") return NoBody(w, 405);
  const std::string id(Tail(r.path, kAuditEventPrefix));
  if (id.empty()) return writeAccessError(w, 400, kCodeInvalidRequest, kMessageAuditEventIdRequired);
  auto deleted = store()->DeleteAuditEvent(id);
  if (!deleted) return StoreFailure(w, kMessageDeleteAuditEvent, deleted.error());
  if (!*deleted) return writeAccessError(w, 404, kCodeAuditEventNotFound, kMessageAuditEventNotFound);
  AuditSuccess(access(), r, kActionAuditDelete, id);
  NoBody(w, 204);
}

void WebAccessControl::SessionsHandler(http::ResponseWriter& w, http::Request& r) {
  hp::addCorsHeader(w, r);
  if (Unavailable(w, store())) return;
  if (!hp::manageHandler(kSessionsPath, w, r, {"GET"})) return;
  auto principal = access().authenticatePrincipal(r);
  // The wrapper admits only a signed-in caller here; without a user there
  // is no one whose sessions could be listed.
  if (!principal || !*principal || !(*principal)->User) {
    return writeAccessError(w, 401, hp::kCodeUnauthorized, hp::kMessageAuthenticationRequired);
  }
  auto sessions = store()->Sessions((*principal)->User->ID);
  if (!sessions) return StoreFailure(w, kMessageListSessions, sessions.error());
  writeJSON(w, 200, ordered_json{{"sessions", ListJSON(*sessions, SessionJSON)}});
}

void WebAccessControl::SessionHandler(http::ResponseWriter& w, http::Request& r) {
  hp::addCorsHeader(w, r);
  if (Unavailable(w, store())) return;
  if (r.method != "DELETE") return NoBody(w, 405);
  const std::string_view id = Tail(r.path, kSessionPrefix);
  // Only the caller's own sessions are looked at, so that nobody, an
  // administrator included, can end another user's login this way.
  auto principal = access().authenticatePrincipal(r);
  std::vector<store::Session> own;
  if (principal && *principal && (*principal)->User) {
    if (auto sessions = store()->Sessions((*principal)->User->ID)) own = std::move(*sessions);
  }
  const bool mine =
      !id.empty() && std::any_of(own.begin(), own.end(), [&](const store::Session& s) { return s.ID == id; });
  if (!mine) return writeAccessError(w, 404, kCodeSessionNotFound, kMessageSessionNotFound);
  if (auto revoked = store()->RevokeSession(id); !revoked) {
    // A session that went away since it was listed is as ended as a
    // revoked one. Any other failure leaves it working, and the caller
    // must not be told it has ended.
    if (!store::IsNotExist(revoked.error())) return StoreFailure(w, kMessageRevokeSession, revoked.error());
  }
  NoBody(w, 204);
}

}  // namespace lumora::access_control::web
