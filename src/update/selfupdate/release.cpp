#include "update/selfupdate/release.hpp"

#include <charconv>
#include <regex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/crypto/crypto.hpp"
#include "update/selfupdate/detail/json_fields.hpp"

namespace lumora::update::selfupdate {

using nlohmann::json;

int Type::Ordinal() const {
  if (text_ == kChannelAlpha) return 0;
  if (text_ == kChannelBeta) return 1;
  if (text_ == kChannelStable) return 2;
  return -1;
}

Status Info::CheckCompatibility(const CompatibilityPolicy* policy) const {
  if (policy == nullptr) return Ok();
  if (!compatibility) {
    if (policy->RequireMetadata) return Error(std::string(kErrCompatibilityMetadataRequired));
    return Ok();
  }
  return compatibility->Check(policy->Host);
}

Result<Info> InfoFromJson(const json& value) {
  using detail::Field;
  if (!value.is_object() && !value.is_null()) return Error("JSON value is not an object");
  Info info;
  const Status read = detail::ReadObject(
      value,
      {
          Field{kKeyVersion, [&info](const json& v) { return detail::ReadText(v, info.version); }},
          Field{kKeyPath, [&info](const json& v) { return detail::ReadText(v, info.path); }},
          Field{kKeySha256, [&info](const json& v) { return detail::ReadBytes(v, info.sha256); }},
          Field{kKeySignature, [&info](const json& v) { return detail::ReadBytes(v, info.signature); }},
          Field{kKeySize, [&info](const json& v) { return detail::ReadInt(v, info.size); }},
          Field{kKeyModTime,
                [&info](const json& v) -> Status {
                  std::string t;
                  LUMORA_TRY(detail::ReadText(v, t));
                  if (v.is_null()) return Ok();
                  static const std::regex kRfc3339(
                      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
                  if (!std::regex_match(t, kRfc3339)) return Error("time is not RFC 3339");
                  info.modTime = std::move(t);
                  return Ok();
                }},
          Field{kKeyCompatibility,
                [&info](const json& v) -> Status {
                  if (v.is_null()) return Ok();
                  auto c = CompatibilityFromJson(v);
                  if (!c) return std::move(c).error();
                  info.compatibility = std::move(*c);
                  return Ok();
                }},
      });
  if (!read) return read.error();
  return info;
}

void InfoToJson(const Info& info, json& out) {
  out = json::object();
  out[kKeyVersion] = info.version;
  out[kKeyPath] = info.path;
  out[kKeySha256] = foundation::crypto::Encode(info.sha256);
  out[kKeySignature] = foundation::crypto::Encode(info.signature);
  out[kKeySize] = info.size;
  out[kKeyModTime] = info.modTime.empty() ? "0001-01-01T00:00:00Z" : info.modTime;
  if (info.compatibility) CompatibilityToJson(*info.compatibility, out[kKeyCompatibility]);
}

void ReleaseToJson(const Release& release, json& out) {
  out = json::object();
  out[kKeyChannel] = release.channel;
  out[kKeyVersion] = release.version;
}

Status validateInfo(const Info& info) {
  if (info.version.empty() || info.sha256.size() == kSha256Size) return Ok();
  return Error(fmt::format(fmt::runtime(kErrBadHash), kSha256Size, info.sha256.size()));
}

Result<std::vector<std::int64_t>> parseVersion(std::string_view text) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A decimal integer with an optional sign.
    if (part.starts_with("+") && part.size() > 1 && part[1] != '-') part.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      return Error(fmt::format("invalid version part {:?}", std::string(part)));
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

int compareVersion(std::string_view a, std::string_view b) {
  auto pa = parseVersion(a);
  auto pb = parseVersion(b);
  const std::vector<std::int64_t> x = pa ? std::move(*pa) : std::vector<std::int64_t>{};
  const std::vector<std::int64_t> y = pb ? std::move(*pb) : std::vector<std::int64_t>{};
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::int64_t l = i < x.size() ? x[i] : 0;
    const std::int64_t r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

}  // namespace lumora::update::selfupdate
