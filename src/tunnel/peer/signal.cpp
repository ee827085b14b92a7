#include "tunnel/peer/signal.hpp"

#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"

namespace lumora::tunnel::peer {
namespace {

template <typename T>
void Take(const nlohmann::json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <typename T>
void TakeOptional(const nlohmann::json& j, std::string_view key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

void to_json(nlohmann::json& j, const Signal& s) {
  j = nlohmann::json::object();
  if (!s.type.empty()) j[kSignalType] = s.type;
  if (s.renegotiate) j[kSignalRenegotiate] = true;
  if (!s.transceiverRequest.empty()) j[kSignalTransceiverRequest] = s.transceiverRequest;
  if (s.candidate) {
    nlohmann::json c = nlohmann::json::object();
    c[kCandidateLine] = s.candidate->candidate;
    if (s.candidate->sdpMid) c[kCandidateSdpMid] = *s.candidate->sdpMid;
    if (s.candidate->sdpMLineIndex) c[kCandidateSdpMLineIndex] = *s.candidate->sdpMLineIndex;
    if (s.candidate->usernameFragment) c[kCandidateUsernameFragment] = *s.candidate->usernameFragment;
    j[kSignalCandidate] = std::move(c);
  }
  if (!s.sdp.empty()) j[kSignalSdp] = s.sdp;
}

void from_json(const nlohmann::json& j, Signal& s) {
  s = Signal{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a signal must be a JSON object", &j);
  Take(j, kSignalType, s.type);
  Take(j, kSignalRenegotiate, s.renegotiate);
  Take(j, kSignalTransceiverRequest, s.transceiverRequest);
  auto c = j.find(kSignalCandidate);
  if (c != j.end() && !c->is_null()) {
    if (!c->is_object())
      throw nlohmann::json::type_error::create(302, "candidate must be a JSON object", &*c);
    webrtc_stack::IceCandidateInit init;
    Take(*c, kCandidateLine, init.candidate);
    TakeOptional(*c, kCandidateSdpMid, init.sdpMid);
    TakeOptional(*c, kCandidateSdpMLineIndex, init.sdpMLineIndex);
    TakeOptional(*c, kCandidateUsernameFragment, init.usernameFragment);
    s.candidate = std::move(init);
  }
  Take(j, kSignalSdp, s.sdp);
}

Result<Signal> ParseSignal(std::string_view json_text) {
  // A signal comes from the other side: the bounded parser refuses deep
  // nesting before any value is built.
  Result<nlohmann::json> doc = foundation::json_input::Parse(json_text);
  if (!doc) return Fail("invalid signal: " + doc.error().message());
  try {
    return doc->get<Signal>();
  } catch (const std::exception& e) {
    return Fail(std::string("invalid signal: ") + e.what());
  }
}

std::string SignalJSON(const Signal& s) { return nlohmann::json(s).dump(); }

}  // namespace lumora::tunnel::peer
