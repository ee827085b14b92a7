#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "tunnel/webrtc_stack/types.hpp"

// Text forms the stack wants that differ from the standard ones. Pure
// functions, private to webrtc_stack.
namespace lumora::tunnel::webrtc_stack::detail {

// "stun:host:port" as the stack's "stun://host:port".
Result<std::string> StunUri(std::string_view url);
// "turn:host:port?transport=tcp" (or "turns:") with its credentials as the
// stack's "turn://user:credential@host:port?transport=tcp"; user name and
// credential percent-encoded.
Result<std::string> TurnUri(std::string_view url, std::string_view username, std::string_view credential);

// True for a URL with the scheme "stun:" or "stuns:".
bool IsStunUrl(std::string_view url);

// Checks the form of a candidate line ("candidate:" or "a=candidate:", then
// foundation, component, transport, priority, address, port, "typ", type)
// and returns it without "a=".
Result<std::string> CandidateLine(std::string_view line);

// One media line of a session description: its media ("audio", "video",
// "application"), mid and ICE user fragment (empty when absent).
struct MediaLine {
  std::string media;
  std::string mid;
  std::string ufrag;
};

// The media lines of a description text, in order; a session-level ICE user
// fragment applies to every line without one. A fragment longer than ICE
// allows (256 characters) is ignored.
std::vector<MediaLine> ParseMediaLines(std::string_view sdp);

// Adds "a=max-message-size:<max>" to every application media line that
// lacks one and returns the text (line ends kept as "\r\n").
std::string WithMaxMessageSize(std::string_view sdp, std::size_t max);

// A header extension this side writes on its RTP of one media ("video",
// "audio").
struct SentExtension {
  std::string media;
  std::string uri;
};

// The answer with the header extensions of each media line made to follow
// the offer: the stack's own "a=extmap" lines go (it writes its own ids, and
// extensions the offer may not name); on each accepted line on which this
// side sends (its direction is "sendrecv" or "sendonly", given or implied)
// come the "a=extmap" lines of the offer's media line at the same position
// (of the same media) whose extension this side writes there and that the
// offer lets it send: no direction or "recvonly", an id of the one-byte
// form (1 to 14). Each keeps the offer's id; on a line that also receives
// it is marked "/sendonly", as this side reads none of them. An id or
// extension the offer names twice is answered once. Line ends become
// "\r\n".
std::string WithAnsweredExtmaps(std::string_view answer, std::string_view offer,
                                const std::vector<SentExtension>& sent);

// The media of an RTP codec's MIME type ("video/H264" gives "video") and
// its encoding name ("H264").
std::string_view MimeMedia(std::string_view mime);
std::string_view MimeEncoding(std::string_view mime);

// The parameters of a format line ("a=1;b=2"), in order.
std::vector<std::pair<std::string, std::string>> FmtpParameters(std::string_view line);

}  // namespace lumora::tunnel::webrtc_stack::detail
