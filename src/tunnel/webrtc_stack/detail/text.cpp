#include "tunnel/webrtc_stack/detail/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/text/text.hpp"

namespace lumora::tunnel::webrtc_stack::detail {
namespace {

constexpr std::string_view kCandidatePrefix = "candidate:";
constexpr std::string_view kAttributePrefix = "a=";
// The longest ICE user fragment there is.
constexpr std::size_t kMaxUfragSize = 256;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// The part after "<scheme>:", refusing "//" forms, user info and spaces.
Result<std::string_view> HostPart(std::string_view url, std::string_view scheme) {
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.empty() || StartsWith(rest, "//") || rest.find('@') != std::string_view::npos ||
      rest.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Fail("invalid ICE server URL");
  }
  return rest;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// The lines of a description, without their line ends.
std::vector<std::string_view> Lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// One "a=extmap:<id>[/<direction>] <uri> [<attributes>]" line.
struct Extmap {
  int id = 0;
  std::string_view direction;
  std::string_view uri;
};

constexpr std::string_view kExtmapPrefix = "a=extmap:";

// Any "a=extmap:" line, well-formed or not.
bool IsExtmap(std::string_view line) { return StartsWith(line, kExtmapPrefix); }

std::optional<Extmap> ParseExtmap(std::string_view line) {
  if (!IsExtmap(line)) return std::nullopt;
  const std::vector<std::string_view> f = Fields(line.substr(kExtmapPrefix.size()));
  if (f.size() < 2) return std::nullopt;
  std::string_view head = f[0];
  Extmap e;
  if (const std::size_t slash = head.find('/'); slash != std::string_view::npos) {
    e.direction = head.substr(slash + 1);
    head = head.substr(0, slash);
  }
  if (!IsNumber(head) || head.size() > 3) return std::nullopt;
  std::from_chars(head.data(), head.data() + head.size(), e.id);
  e.uri = f[1];
  return e;
}

// A media line's section of a description: the media, the port, the
// direction attribute (empty when absent) and the header extensions.
struct MediaSection {
  std::string_view media;
  std::string_view port;
  std::string_view direction;
  std::vector<Extmap> extmaps;
};

bool IsDirection(std::string_view attribute) {
  return attribute == "a=sendrecv" || attribute == "a=sendonly" || attribute == "a=recvonly" ||
         attribute == "a=inactive";
}

// The media sections of a description, in order, and the session's
// direction attribute when `session` is given.
std::vector<MediaSection> Sections(const std::vector<std::string_view>& lines,
                                   std::string_view* session = nullptr) {
  std::vector<MediaSection> out;
  for (std::string_view line : lines) {
    if (StartsWith(line, "m=")) {
      const std::vector<std::string_view> f = Fields(line.substr(2));
      MediaSection m;
      if (!f.empty()) m.media = f[0];
      if (f.size() > 1) m.port = f[1];
      out.push_back(std::move(m));
    } else if (IsDirection(line)) {
      if (out.empty()) {
        if (session != nullptr) *session = line.substr(2);
      } else {
        out.back().direction = line.substr(2);
      }
    } else if (!out.empty()) {
      if (std::optional<Extmap> e = ParseExtmap(line)) out.back().extmaps.push_back(*e);
    }
  }
  return out;
}

// The extmap lines to add to the answer's section `ours` for the offer's
// section `theirs`.
std::vector<std::string> AnsweredExtmaps(const MediaSection& ours, std::string_view session,
                                         const MediaSection& theirs, const std::vector<SentExtension>& sent) {
  std::vector<std::string> out;
  if (ours.media != theirs.media || ours.port == "0") return out;
  std::string_view direction = ours.direction.empty() ? session : ours.direction;
  if (direction.empty()) direction = "sendrecv";
  if (direction != "sendrecv" && direction != "sendonly") return out;
  std::vector<int> ids;
  std::vector<std::string_view> uris;
  auto contains = [](const auto& v, const auto& x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  for (const Extmap& e : theirs.extmaps) {
    if (e.id < 1 || e.id > 14) continue;
    if (!e.direction.empty() && e.direction != "sendrecv" && e.direction != "recvonly") continue;
    const bool written = std::any_of(sent.begin(), sent.end(), [&](const SentExtension& s) {
      return s.media == ours.media && s.uri == e.uri;
    });
    if (!written || contains(ids, e.id) || contains(uris, e.uri)) continue;
    ids.push_back(e.id);
    uris.push_back(e.uri);
    out.push_back("a=extmap:" + std::to_string(e.id) + (direction == "sendrecv" ? "/sendonly " : " ") +
                  std::string(e.uri));
  }
  return out;
}

}  // namespace

bool IsStunUrl(std::string_view url) {
  const std::string lower = foundation::text::ToLower(url.substr(0, 6));
  return StartsWith(lower, "stun:") || StartsWith(lower, "stuns:");
}

Result<std::string> StunUri(std::string_view url) {
  const std::string lower = foundation::text::ToLower(url.substr(0, 6));
  std::string_view scheme = StartsWith(lower, "stuns:") ? "stuns" : StartsWith(lower, "stun:") ? "stun" : "";
  if (scheme.empty()) return Fail("invalid STUN URL");
  Result<std::string_view> host = HostPart(url, scheme);
  if (!host) return Fail("invalid STUN URL");
  if (host->find('?') != std::string_view::npos) return Fail("invalid STUN URL");
  return std::string(scheme) + "://" + std::string(*host);
}

Result<std::string> TurnUri(std::string_view url, std::string_view username, std::string_view credential) {
  const std::string lower = foundation::text::ToLower(url.substr(0, 6));
  std::string_view scheme = StartsWith(lower, "turns:") ? "turns" : StartsWith(lower, "turn:") ? "turn" : "";
  if (scheme.empty()) return Fail("invalid TURN URL");
  Result<std::string_view> host = HostPart(url, scheme);
  if (!host) return Fail("invalid TURN URL");
  std::string out(scheme);
  out += "://";
  if (!username.empty() || !credential.empty()) {
    out += PercentEncode(username);
    out += ':';
    out += PercentEncode(credential);
    out += '@';
  }
  out += *host;
  return out;
}

Result<std::string> CandidateLine(std::string_view line) {
  if (StartsWith(line, kAttributePrefix)) line.remove_prefix(kAttributePrefix.size());
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!StartsWith(line, kCandidatePrefix)) return Fail("invalid ICE candidate: not a candidate line");
  std::vector<std::string_view> f = Fields(line.substr(kCandidatePrefix.size()));
  // foundation component transport priority address port "typ" type ...
  if (f.size() < 8 || !IsNumber(f[1]) || !IsNumber(f[3]) || !IsNumber(f[5]) || f[6] != "typ") {
    return Fail("invalid ICE candidate: malformed candidate line");
  }
  const std::string transport = foundation::text::ToLower(f[2]);
  if (transport != "udp" && transport != "tcp") return Fail("invalid ICE candidate: unknown transport");
  return std::string(line);
}

std::vector<MediaLine> ParseMediaLines(std::string_view sdp) {
  std::vector<MediaLine> out;
  std::string session_ufrag;
  for (std::string_view line : Lines(sdp)) {
    if (StartsWith(line, "m=")) {
      MediaLine m;
      std::string_view rest = line.substr(2);
      m.media = std::string(rest.substr(0, rest.find(' ')));
      m.ufrag = session_ufrag;
      out.push_back(std::move(m));
    } else if (StartsWith(line, "a=mid:")) {
      if (!out.empty()) out.back().mid = std::string(line.substr(6));
    } else if (StartsWith(line, "a=ice-ufrag:")) {
      // Longer than ICE allows: ignored. A session fragment is copied onto
      // every media line, so an outside description could otherwise take
      // memory quadratic in its size.
      if (line.size() - 12 > kMaxUfragSize) continue;
      std::string ufrag(line.substr(12));
      if (out.empty()) {
        session_ufrag = std::move(ufrag);
      } else {
        out.back().ufrag = std::move(ufrag);
      }
    }
  }
  return out;
}

std::string WithMaxMessageSize(std::string_view sdp, std::size_t max) {
  const std::string attribute = "a=max-message-size:" + std::to_string(max);
  std::string out;
  out.reserve(sdp.size() + 64);
  bool in_application = false;
  bool has_attribute = false;
  auto close_section = [&] {
    if (in_application && !has_attribute) out += attribute + "\r\n";
  };
  for (std::string_view line : Lines(sdp)) {
    if (StartsWith(line, "m=")) {
      close_section();
      in_application = StartsWith(line, "m=application ");
      has_attribute = false;
    } else if (StartsWith(line, "a=max-message-size:")) {
      has_attribute = true;
    }
    out += line;
    out += "\r\n";
  }
  close_section();
  return out;
}

std::string WithAnsweredExtmaps(std::string_view answer, std::string_view offer,
                                const std::vector<SentExtension>& sent) {
  const std::vector<std::string_view> lines = Lines(answer);
  std::string_view session;
  const std::vector<MediaSection> ours = Sections(lines, &session);
  const std::vector<MediaSection> theirs = Sections(Lines(offer));

  std::string out;
  out.reserve(answer.size() + 256);
  int section = -1;
  auto close_section = [&] {
    if (section < 0 || static_cast<std::size_t>(section) >= theirs.size()) return;
    for (const std::string& line : AnsweredExtmaps(ours[static_cast<std::size_t>(section)], session,
                                                   theirs[static_cast<std::size_t>(section)], sent)) {
      out += line;
      out += "\r\n";
    }
  };
  for (std::string_view line : lines) {
    if (StartsWith(line, "m=")) {
      close_section();
      ++section;
    }
    if (section >= 0 && IsExtmap(line)) continue;
    out += line;
    out += "\r\n";
  }
  close_section();
  return out;
}

std::string_view MimeMedia(std::string_view mime) { return mime.substr(0, mime.find('/')); }

std::string_view MimeEncoding(std::string_view mime) {
  const std::size_t slash = mime.find('/');
  return slash == std::string_view::npos ? std::string_view() : mime.substr(slash + 1);
}

std::vector<std::pair<std::string, std::string>> FmtpParameters(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(';', start);
    if (end == std::string_view::npos) end = line.size();
    std::string_view item = line.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(std::string(item), "");
      } else {
        out.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

}  // namespace lumora::tunnel::webrtc_stack::detail
