#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "update/selfupdate/compatibility.hpp"

namespace lumora::update::selfupdate {

inline constexpr std::string_view kChannelAlpha = "alpha";
inline constexpr std::string_view kChannelBeta = "beta";
inline constexpr std::string_view kChannelStable = "stable";

// A release channel: "alpha" (0), "beta" (1) or "stable" (2, the default).
// Any other text is invalid; texts compare exactly.
class Type {
 public:
  Type() = default;
  explicit Type(std::string text) : text_(std::move(text)) {}

  bool IsValid() const { return Ordinal() >= 0; }
  // 0, 1, 2, or -1 for an invalid text.
  int Ordinal() const;
  // The channel's text; empty for an invalid one.
  std::string String() const { return IsValid() ? text_ : std::string(); }
  // The text as given, valid or not.
  const std::string& Text() const { return text_; }

  friend bool operator==(const Type& a, const Type& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const Type& a, const Type& b) { return a.text_ <=> b.text_; }

 private:
  std::string text_;
};

// JSON members of a release record.
inline constexpr std::string_view kKeyPath = "path";
inline constexpr std::string_view kKeySha256 = "sha256";
inline constexpr std::string_view kKeySignature = "signature";
inline constexpr std::string_view kKeySize = "size";
inline constexpr std::string_view kKeyModTime = "modTime";
inline constexpr std::string_view kKeyCompatibility = "compatibility";
inline constexpr std::string_view kKeyChannel = "channel";

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::string_view kErrBadHash = "bad cmd hash in info. Expected {} got {}";

// One release record of the catalogue. An empty version means that there
// is no release.
struct Info {
  std::string version;
  std::string path;       // relative to the channel's base address
  std::string sha256;     // the artifact's digest, raw bytes
  std::string signature;  // the artifact's RSA signature, raw bytes
  std::int64_t size = 0;  // carried, not checked
  std::string modTime;    // RFC 3339, carried, not checked
  std::optional<Compatibility> compatibility;

  // Ok when the release is acceptable under `policy` (null: always).
  Status CheckCompatibility(const CompatibilityPolicy* policy) const;
};

// Decodes a record: base64 digests, an RFC 3339 time; a member of the wrong
// type fails, unknown members are ignored.
Result<Info> InfoFromJson(const nlohmann::json& value);
void InfoToJson(const Info& info, nlohmann::json& out);

// A chosen release: {"channel", "version"}.
struct Release {
  std::string channel;
  std::string version;
};
void ReleaseToJson(const Release& release, nlohmann::json& out);

// A record with a version must carry a 32-byte digest.
Status validateInfo(const Info& info);

// The dotted parts of `text` as signed decimal integers; one unreadable
// part fails the whole text.
Result<std::vector<std::int64_t>> parseVersion(std::string_view text);
// -1, 0 or 1; an unreadable text has no parts, a missing part counts as 0.
int compareVersion(std::string_view a, std::string_view b);

}  // namespace lumora::update::selfupdate
