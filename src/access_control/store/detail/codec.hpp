#pragma once

#include <string>
#include <string_view>

#include "access_control/store/records.hpp"
#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

// The JSON form of the stored records: members in field order under their
// wire names, times as RFC 3339 UTC with up to nine fraction digits (zeros
// dropped). Reading skips unknown members and leaves absent ones at their
// zero value; anything else that does not fit is an error, never a throw.
namespace lumora::access_control::store::detail {

std::string FormatTime(foundation::clock::WallTime t);
Result<foundation::clock::WallTime> ParseTime(std::string_view text);

// The stored user record is the User followed by its password hash.
std::string EncodeUserRecord(const User& user);
Result<User> DecodeUserRecord(std::string_view json);
std::string EncodeGroup(const Group& group);
Result<Group> DecodeGroup(std::string_view json);
std::string EncodePolicy(const Policy& policy);
Result<Policy> DecodePolicy(std::string_view json);
std::string EncodeSession(const Session& session);
Result<Session> DecodeSession(std::string_view json);
std::string EncodeAuditEvent(const AuditEvent& event);
Result<AuditEvent> DecodeAuditEvent(std::string_view json);

// A new random (version 4) UUID in its 36-character lower-case form.
std::string NewUUID();
// Unpadded URL-safe base64.
std::string EncodeRawURL(std::string_view bytes);

}  // namespace lumora::access_control::store::detail
