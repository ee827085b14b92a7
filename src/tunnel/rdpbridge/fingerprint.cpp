#include "tunnel/rdpbridge/fingerprint.hpp"

#include "foundation/text/text.hpp"

namespace lumora::tunnel::rdpbridge {
namespace {

constexpr std::string_view kPrefix = "sha256:";
constexpr std::size_t kDigestBytes = 32;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

Result<std::string> NormalizeFingerprint(std::string_view text) {
  std::string lowered = foundation::text::ToLower(foundation::text::TrimSpace(text));
  std::string_view rest = lowered;
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  std::string out;
  out.reserve(rest.size());
  for (char c : rest) {
    if (c != ':' && c != ' ') out += c;
  }
  if (out.empty()) return out;
  if (out.size() != 2 * kDigestBytes) return Error{.Code = std::string(kConfig)}.ToError();
  for (char c : out) {
    if (!IsHexDigit(c)) return Error{.Code = std::string(kConfig)}.ToError();
  }
  return out;
}

}  // namespace lumora::tunnel::rdpbridge
