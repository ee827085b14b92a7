// The session description texts as the WebRTC stack rewrites and reads
// them: a peer's offer and this side's answer (the input up to its first
// NUL byte is the offer, the rest the answer; without a NUL byte the input
// is both), through the answer's header extensions taken from the offer,
// the data line's message size limit and the media lines read for ICE
// candidates.
//
// Properties: no crash; every rewrite ends its lines with "\r\n" and gives
// itself back when done again; the message size limit is on every data
// line afterwards, and the media lines read the same before and after it;
// the answer keeps all its lines but the extension lines of its media
// lines, in order, and each extension line it gets is of the one-byte form
// (id 1 to 14), of an extension this side writes on that media, and named
// once in its line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz_support.hpp"
#include "tunnel/webrtc_stack/detail/text.hpp"

namespace {

namespace detail = lumora::tunnel::webrtc_stack::detail;

constexpr std::string_view kExtmap = "a=extmap:";

const std::vector<detail::SentExtension>& Sent() {
  static const std::vector<detail::SentExtension> sent = {
      {"video", "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"},
      {"video", "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"},
      {"audio", "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}};
  return sent;
}

// The lines of a text as the helpers split it: at "\n", one "\r" before it
// dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The first word of a media line ("m=video 9 ..." gives "video").
std::string_view Media(std::string_view line) {
  std::string_view rest = line.substr(2);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest.substr(0, rest.find(' '));
}

void CheckLineEnds(std::string_view text) {
  if (text.empty()) return;
  LUMORA_FUZZ_CHECK(text.ends_with("\r\n"));
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1))
    LUMORA_FUZZ_CHECK(i > 0 && text[i - 1] == '\r');
}

void MediaLinesAndMessageSize(std::string_view sdp, std::size_t max) {
  const std::vector<detail::MediaLine> lines = detail::ParseMediaLines(sdp);
  std::size_t media = 0;
  for (std::string_view line : Lines(sdp)) media += line.starts_with("m=") ? 1 : 0;
  LUMORA_FUZZ_CHECK(lines.size() == media);

  const std::string with = detail::WithMaxMessageSize(sdp, max);
  CheckLineEnds(with);
  LUMORA_FUZZ_CHECK(detail::WithMaxMessageSize(with, max) == with);
  bool application = false;
  bool limited = false;
  for (std::string_view line : Lines(with)) {
    if (line.starts_with("m=")) {
      LUMORA_FUZZ_CHECK(!application || limited);
      application = line.starts_with("m=application ");
      limited = false;
    } else if (line.starts_with("a=max-message-size:")) {
      limited = true;
    }
  }
  LUMORA_FUZZ_CHECK(!application || limited);

  const std::vector<detail::MediaLine> again = detail::ParseMediaLines(with);
  LUMORA_FUZZ_CHECK(again.size() == lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    LUMORA_FUZZ_CHECK(again[i].media == lines[i].media);
    LUMORA_FUZZ_CHECK(again[i].mid == lines[i].mid);
    LUMORA_FUZZ_CHECK(again[i].ufrag == lines[i].ufrag);
  }
}

// An extension line the answer got: "a=extmap:<id>[/sendonly] <uri>".
void CheckAnsweredExtmap(std::string_view line, std::string_view media, std::vector<int>& ids,
                         std::vector<std::string_view>& uris) {
  std::string_view rest = line.substr(kExtmap.size());
  const std::size_t space = rest.find(' ');
  LUMORA_FUZZ_CHECK(space != std::string_view::npos);
  std::string_view head = rest.substr(0, space);
  const std::string_view uri = rest.substr(space + 1);
  if (head.ends_with("/sendonly")) head.remove_suffix(std::string_view("/sendonly").size());
  LUMORA_FUZZ_CHECK(!head.empty() && head.size() <= 2 && head.front() != '0');
  int id = 0;
  for (char c : head) {
    LUMORA_FUZZ_CHECK(c >= '0' && c <= '9');
    id = id * 10 + (c - '0');
  }
  LUMORA_FUZZ_CHECK(id >= 1 && id <= 14);
  bool written = false;
  for (const detail::SentExtension& s : Sent()) written = written || (s.media == media && s.uri == uri);
  LUMORA_FUZZ_CHECK(written);
  for (int seen : ids) LUMORA_FUZZ_CHECK(seen != id);
  for (std::string_view seen : uris) LUMORA_FUZZ_CHECK(seen != uri);
  ids.push_back(id);
  uris.push_back(uri);
}

// The lines of an answer without the extension lines of its media lines.
std::vector<std::string_view> Kept(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> out;
  bool in_media = false;
  for (std::string_view line : lines) {
    in_media = in_media || line.starts_with("m=");
    if (!in_media || !line.starts_with(kExtmap)) out.push_back(line);
  }
  return out;
}

void AnsweredExtmaps(std::string_view answer, std::string_view offer) {
  const std::string out = detail::WithAnsweredExtmaps(answer, offer, Sent());
  CheckLineEnds(out);
  LUMORA_FUZZ_CHECK(detail::WithAnsweredExtmaps(out, offer, Sent()) == out);

  const std::vector<std::string_view> given = Lines(answer);
  const std::vector<std::string_view> lines = Lines(out);
  LUMORA_FUZZ_CHECK(Kept(lines) == Kept(given));
  std::string_view media;
  std::vector<int> ids;
  std::vector<std::string_view> uris;
  bool in_media = false;
  for (std::string_view line : lines) {
    if (line.starts_with("m=")) {
      in_media = true;
      media = Media(line);
      ids.clear();
      uris.clear();
    } else if (in_media && line.starts_with(kExtmap)) {
      CheckAnsweredExtmap(line, media, ids, uris);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumora::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumora::fuzz::AsText(data, size);
  const std::size_t nul = text.find('\0');
  const std::string_view offer = text.substr(0, nul);
  const std::string_view answer = nul == std::string_view::npos ? text : text.substr(nul + 1);
  AnsweredExtmaps(answer, offer);
  MediaLinesAndMessageSize(offer, 65536);
  MediaLinesAndMessageSize(answer, size);
  return 0;
}
