#include "access_control/store/detail/codec.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "foundation/crypto/crypto.hpp"
#include "foundation/json_input/members.hpp"

namespace lumora::access_control::store::detail {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace json_input = foundation::json_input;

Error DecodeError(std::string_view what) {
  return Error("decode access-control record: " + std::string(what));
}

std::string Dump(const ordered_json& j) {
  // Texts are checked for UTF-8 where they come in; a stray invalid byte
  // is replaced rather than failing the write.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads an object member by foundation/json_input's rule: present, or
// `out` left as it is when the member is absent or null. False, with the
// member's name kept, for a member of another type.
class Reader {
 public:
  explicit Reader(const json& j) : j_(j) {}
  bool Str(const char* name, std::string& out) { return Check(json_input::Text(j_, name, out), name); }
  bool Bool(const char* name, bool& out) { return Check(json_input::Bool(j_, name, out), name); }
  bool Int(const char* name, std::int64_t& out) { return Check(json_input::Int64(j_, name, out), name); }
  bool Time(const char* name, foundation::clock::WallTime& out) {
    std::optional<foundation::clock::WallTime> t;
    if (!OptTime(name, t)) return false;
    if (t) out = *t;
    return true;
  }
  bool OptTime(const char* name, std::optional<foundation::clock::WallTime>& out) {
    std::string text;
    const json_input::Taken taken = json_input::Text(j_, name, text);
    if (taken == json_input::Taken::kAbsent) return true;
    if (taken == json_input::Taken::kWrongType) return Bad(name);
    auto t = ParseTime(text);
    if (!t) return Bad(name);
    out = *t;
    return true;
  }
  bool Strs(const char* name, std::vector<std::string>& out) {
    return Check(json_input::TextList(j_, name, out), name);
  }
  bool Perms(const char* name, PermissionSet& out) {
    const json* it = json_input::Member(j_, name);
    if (it == nullptr) return true;
    if (!it->is_object()) return Bad(name);
    for (auto& [k, v] : it->items()) {
      if (!v.is_boolean()) return Bad(name);
      out[k] = v.get<bool>();
    }
    return true;
  }
  bool Object(const char* name, json& out) {
    const json* it = json_input::Member(j_, name);
    if (it == nullptr) return true;
    if (!it->is_object()) return Bad(name);
    out = *it;
    return true;
  }
  const std::string& bad() const { return bad_; }

 private:
  bool Check(json_input::Taken taken, const char* name) {
    return taken == json_input::Taken::kWrongType ? Bad(name) : true;
  }
  bool Bad(const char* name) {
    bad_ = name;
    return false;
  }
  const json& j_;
  std::string bad_;
};

Result<json> ParseObject(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return DecodeError("invalid JSON");
  if (!j.is_object()) return DecodeError("not an object");
  return j;
}

ordered_json PermsJson(const PermissionSet& p) {
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : p) o[k] = v;
  return o;
}

bool ParseDigits(std::string_view s, int& out) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::string FormatTime(foundation::clock::WallTime t) { return foundation::clock::FormatRFC3339(t); }

Result<foundation::clock::WallTime> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Error("invalid time " + std::string(s)); };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return bad();
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!ParseDigits(s.substr(0, 4), y) || !ParseDigits(s.substr(5, 2), mo) ||
      !ParseDigits(s.substr(8, 2), d) || !ParseDigits(s.substr(11, 2), h) ||
      !ParseDigits(s.substr(14, 2), mi) || !ParseDigits(s.substr(17, 2), se)) {
    return bad();
  }
  std::size_t i = 19;
  long long frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        frac_ns = frac_ns * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    for (int k = digits; k < 9; ++k) frac_ns *= 10;
  }
  if (i >= s.size()) return bad();
  int offset_min = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = 0, om = 0;
    if (s.size() != i + 6 || s[i + 3] != ':' || !ParseDigits(s.substr(i + 1, 2), oh) ||
        !ParseDigits(s.substr(i + 4, 2), om)) {
      return bad();
    }
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(frac_ns) - minutes(offset_min);
  return foundation::clock::WallTime(
      duration_cast<foundation::clock::WallTime::duration>(tp.time_since_epoch()));
}

std::string EncodeUserRecord(const User& u) {
  ordered_json j;
  j["id"] = u.ID;
  j["username"] = u.Username;
  if (!u.DisplayName.empty()) j["displayName"] = u.DisplayName;
  j["enabled"] = u.Enabled;
  j["permissions"] = PermsJson(u.Permissions);
  if (!u.GroupID.empty()) j["groupId"] = u.GroupID;
  j["createdAt"] = FormatTime(u.CreatedAt);
  j["updatedAt"] = FormatTime(u.UpdatedAt);
  if (u.LastLoginAt) j["lastLoginAt"] = FormatTime(*u.LastLoginAt);
  j["builtIn"] = u.BuiltIn;
  j["mustChangePassword"] = u.MustChangePassword;
  j["passwordHash"] = u.PasswordHash;
  return Dump(j);
}

Result<User> DecodeUserRecord(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return std::move(j).error();
  User u;
  Reader r(*j);
  if (!r.Str("id", u.ID) || !r.Str("username", u.Username) || !r.Str("displayName", u.DisplayName) ||
      !r.Bool("enabled", u.Enabled) || !r.Perms("permissions", u.Permissions) ||
      !r.Str("groupId", u.GroupID) || !r.Time("createdAt", u.CreatedAt) ||
      !r.Time("updatedAt", u.UpdatedAt) || !r.OptTime("lastLoginAt", u.LastLoginAt) ||
      !r.Bool("builtIn", u.BuiltIn) || !r.Bool("mustChangePassword", u.MustChangePassword) ||
      !r.Str("passwordHash", u.PasswordHash)) {
    return DecodeError("user member " + r.bad());
  }
  return u;
}

std::string EncodeGroup(const Group& g) {
  ordered_json j;
  j["id"] = g.ID;
  j["name"] = g.Name;
  j["description"] = g.Description;
  j["permissions"] = PermsJson(g.Permissions);
  j["memberCount"] = g.MemberCount;
  j["createdAt"] = FormatTime(g.CreatedAt);
  j["updatedAt"] = FormatTime(g.UpdatedAt);
  return Dump(j);
}

Result<Group> DecodeGroup(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return std::move(j).error();
  Group g;
  Reader r(*j);
  if (!r.Str("id", g.ID) || !r.Str("name", g.Name) || !r.Str("description", g.Description) ||
      !r.Perms("permissions", g.Permissions) || !r.Int("memberCount", g.MemberCount) ||
      !r.Time("createdAt", g.CreatedAt) || !r.Time("updatedAt", g.UpdatedAt)) {
    return DecodeError("group member " + r.bad());
  }
  return g;
}

std::string EncodePolicy(const Policy& p) {
  ordered_json j;
  j["capability"] = p.Capability;
  j["public"] = p.Public;
  j["locked"] = p.Locked;
  return Dump(j);
}

Result<Policy> DecodePolicy(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return std::move(j).error();
  Policy p;
  Reader r(*j);
  if (!r.Str("capability", p.Capability) || !r.Bool("public", p.Public) || !r.Bool("locked", p.Locked)) {
    return DecodeError("policy member " + r.bad());
  }
  return p;
}

std::string EncodeSession(const Session& s) {
  ordered_json j;
  j["id"] = s.ID;
  j["userId"] = s.UserID;
  if (!s.AccessHash.empty()) j["accessHash"] = s.AccessHash;
  if (!s.RefreshHash.empty()) j["refreshHash"] = s.RefreshHash;
  j["rememberMe"] = s.RememberMe;
  j["createdAt"] = FormatTime(s.CreatedAt);
  j["accessExpiresAt"] = FormatTime(s.AccessExpiresAt);
  j["expiresAt"] = FormatTime(s.ExpiresAt);
  j["lastUsedAt"] = FormatTime(s.LastUsedAt);
  j["revoked"] = s.Revoked;
  if (!s.RotatedRefreshHashes.empty()) j["rotatedRefreshHashes"] = s.RotatedRefreshHashes;
  return Dump(j);
}

Result<Session> DecodeSession(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return std::move(j).error();
  Session s;
  Reader r(*j);
  if (!r.Str("id", s.ID) || !r.Str("userId", s.UserID) || !r.Str("accessHash", s.AccessHash) ||
      !r.Str("refreshHash", s.RefreshHash) || !r.Bool("rememberMe", s.RememberMe) ||
      !r.Time("createdAt", s.CreatedAt) || !r.Time("accessExpiresAt", s.AccessExpiresAt) ||
      !r.Time("expiresAt", s.ExpiresAt) || !r.Time("lastUsedAt", s.LastUsedAt) ||
      !r.Bool("revoked", s.Revoked) || !r.Strs("rotatedRefreshHashes", s.RotatedRefreshHashes)) {
    return DecodeError("session member " + r.bad());
  }
  return s;
}

std::string EncodeAuditEvent(const AuditEvent& e) {
  ordered_json j;
  j["id"] = e.ID;
  j["timestamp"] = FormatTime(e.Timestamp);
  if (!e.ActorUserID.empty()) j["actorUserId"] = e.ActorUserID;
  if (!e.ActorUsername.empty()) j["actorUsername"] = e.ActorUsername;
  if (!e.SourceIP.empty()) j["sourceIp"] = e.SourceIP;
  j["action"] = e.Action;
  if (!e.Resource.empty()) j["resource"] = e.Resource;
  j["result"] = e.Result;
  if (!e.Reason.empty()) j["reason"] = e.Reason;
  if (!e.CorrelationID.empty()) j["correlationId"] = e.CorrelationID;
  if (e.Metadata.is_object() && !e.Metadata.empty())
    j["metadata"] = ordered_json::parse(e.Metadata.dump(-1, ' ', false, json::error_handler_t::replace));
  if (e.Count != 0) j["count"] = e.Count;
  return Dump(j);
}

Result<AuditEvent> DecodeAuditEvent(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return std::move(j).error();
  AuditEvent e;
  Reader r(*j);
  if (!r.Str("id", e.ID) || !r.Time("timestamp", e.Timestamp) || !r.Str("actorUserId", e.ActorUserID) ||
      !r.Str("actorUsername", e.ActorUsername) || !r.Str("sourceIp", e.SourceIP) ||
      !r.Str("action", e.Action) || !r.Str("resource", e.Resource) || !r.Str("result", e.Result) ||
      !r.Str("reason", e.Reason) || !r.Str("correlationId", e.CorrelationID) ||
      !r.Object("metadata", e.Metadata)) {
    return DecodeError("audit member " + r.bad());
  }
  if (const auto count = j->find("count"); count != j->end() && !count->is_null()) {
    if (!count->is_number_unsigned()) return DecodeError("audit member count");
    e.Count = count->get<std::uint64_t>();
  }
  return e;
}

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string EncodeRawURL(std::string_view bytes) {
  std::string s = foundation::crypto::Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

}  // namespace lumora::access_control::store::detail
