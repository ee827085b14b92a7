#include "update/selfupdate/compatibility.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/text/text.hpp"
#include "update/selfupdate/detail/json_fields.hpp"

namespace lumora::update::selfupdate {
namespace {

namespace text = foundation::text;
using nlohmann::json;

Error Refusal(std::string detail) { return Error(fmt::format("{}: {}", kErrIncompatibleRelease, detail)); }

// The runs of decimal digits of `s`, leading zeros dropped.
std::vector<std::string_view> DigitRuns(std::string_view s) {
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    std::string_view run = s.substr(i, j - i);
    while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
    runs.push_back(run);
    i = j;
  }
  return runs;
}

// Compares two digit runs as numbers of any length.
int CompareRun(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool sameOptionalValue(std::string_view required, std::string_view actual) {
  const std::string want = text::ToLower(text::TrimSpace(required));
  if (want.empty()) return true;
  return want == text::ToLower(text::TrimSpace(actual));
}

int compareNumericVersion(std::string_view left, std::string_view right) {
  const auto a = DigitRuns(left);
  const auto b = DigitRuns(right);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string_view x = i < a.size() ? a[i] : "0";
    const std::string_view y = i < b.size() ? b[i] : "0";
    if (const int c = CompareRun(x, y); c != 0) return c;
  }
  return 0;
}

bool IsIncompatibleRelease(const Error& e) {
  return e.message() == kErrIncompatibleRelease ||
         e.message().starts_with(std::string(kErrIncompatibleRelease) + ": ");
}

Status Compatibility::Check(const HostCapabilities& host) const {
  if (schema != 1) return Refusal(fmt::format("unsupported compatibility schema {}", schema));
  if (!sameOptionalValue(os, host.OS))
    return Refusal(fmt::format("operating system {} is required", text::QuoteText(os)));
  if (!sameOptionalValue(arch, host.Arch))
    return Refusal(fmt::format("architecture {} is required", text::QuoteText(arch)));
  if (!sameOptionalValue(variant, host.Variant)) {
    return Refusal(fmt::format("variant {} is required", text::QuoteText(variant)));
  }
  if (libc) {
    if (text::TrimSpace(libc->family).empty() || text::TrimSpace(libc->version).empty()) {
      return Refusal("incomplete libc requirement");
    }
    if (!sameOptionalValue(libc->family, host.LibcFamily)) {
      return Refusal(fmt::format("libc family {} is required", text::QuoteText(libc->family)));
    }
    if (text::TrimSpace(host.LibcVersion).empty() ||
        compareNumericVersion(host.LibcVersion, libc->version) < 0) {
      return Refusal(fmt::format("{} {} or newer is required", libc->family, libc->version));
    }
  }
  if (!minimumOsVersion.empty() &&
      (host.OSVersion.empty() || compareNumericVersion(host.OSVersion, minimumOsVersion) < 0)) {
    return Refusal(fmt::format("operating system version {} or newer is required", minimumOsVersion));
  }
  if (host.UpdateGuardProtocol < updateGuardProtocol) {
    return Refusal(fmt::format("update guard protocol {} is required", updateGuardProtocol));
  }
  return Ok();
}

std::string HostCapabilitiesJson(const HostCapabilities& host) {
  nlohmann::ordered_json out;
  out[kKeyOs] = host.OS;
  out[kKeyArch] = host.Arch;
  if (!host.Variant.empty()) out[kKeyVariant] = host.Variant;
  if (!host.LibcFamily.empty()) out[kKeyLibcFamily] = host.LibcFamily;
  if (!host.LibcVersion.empty()) out[kKeyLibcVersion] = host.LibcVersion;
  if (!host.OSVersion.empty()) out[kKeyOsVersion] = host.OSVersion;
  if (host.UpdateGuardProtocol != 0) out[kKeyUpdateGuardProtocol] = host.UpdateGuardProtocol;
  return out.dump();
}

Result<Compatibility> CompatibilityFromJson(const json& value) {
  using detail::Field;
  Compatibility c;
  const Status read = detail::ReadObject(
      value,
      {
          Field{kKeySchema, [&c](const json& v) { return detail::ReadInt(v, c.schema); }},
          Field{kKeyOs, [&c](const json& v) { return detail::ReadText(v, c.os); }},
          Field{kKeyArch, [&c](const json& v) { return detail::ReadText(v, c.arch); }},
          Field{kKeyVariant, [&c](const json& v) { return detail::ReadText(v, c.variant); }},
          Field{kKeyLibc,
                [&c](const json& v) -> Status {
                  if (v.is_null()) return Ok();
                  LibcRequirement libc;
                  LUMORA_TRY(detail::ReadObject(
                      v, {
                             Field{kKeyFamily,
                                   [&libc](const json& f) { return detail::ReadText(f, libc.family); }},
                             Field{kKeyVersion,
                                   [&libc](const json& f) { return detail::ReadText(f, libc.version); }},
                         }));
                  c.libc = std::move(libc);
                  return Ok();
                }},
          Field{kKeyMinimumOsVersion,
                [&c](const json& v) { return detail::ReadText(v, c.minimumOsVersion); }},
          Field{kKeyUpdateGuardProtocol,
                [&c](const json& v) { return detail::ReadInt(v, c.updateGuardProtocol); }},
          Field{kKeyFeatures, [&c](const json& v) { return detail::ReadTexts(v, c.features); }},
      });
  if (!read) return read.error();
  return c;
}

void CompatibilityToJson(const Compatibility& c, json& out) {
  out = json::object();
  out[kKeySchema] = c.schema;
  if (!c.os.empty()) out[kKeyOs] = c.os;
  if (!c.arch.empty()) out[kKeyArch] = c.arch;
  if (!c.variant.empty()) out[kKeyVariant] = c.variant;
  if (c.libc) out[kKeyLibc] = {{kKeyFamily, c.libc->family}, {kKeyVersion, c.libc->version}};
  if (!c.minimumOsVersion.empty()) out[kKeyMinimumOsVersion] = c.minimumOsVersion;
  if (c.updateGuardProtocol != 0) out[kKeyUpdateGuardProtocol] = c.updateGuardProtocol;
  if (!c.features.empty()) out[kKeyFeatures] = c.features;
}

}  // namespace lumora::update::selfupdate
