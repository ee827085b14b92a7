#include "remote_desktop/session/remote_desktop_session.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"

namespace lumora::remote_desktop::session {
namespace {

using nlohmann::json;

constexpr std::string_view kKeyCode = "code";
constexpr std::string_view kKeyScreen = "screen";

bool WaylandSession() {
  const char* value = std::getenv("XDG_SESSION_TYPE");
  return value != nullptr && foundation::text::ToLower(foundation::text::TrimSpace(value)) == "wayland";
}

bool AllDisplaysAsked(const json& options) {
  if (!options.is_object()) return false;
  auto it = options.find(kOptionAllDisplays);
  return it != options.end() && it->is_string() && it->get<std::string>() == kAllDisplaysHorizontal;
}

}  // namespace

json remoteDesktopScreensMessage(const std::vector<MediaDeviceInfo>& devices, int current) {
  json list = json::array();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const MediaDeviceInfo& d = devices[i];
    json screen = {{"index", i},
                   {"width", d.Bounds.Dx()},
                   {"height", d.Bounds.Dy()},
                   {"active", static_cast<int>(i) == current}};
    if (screens::IsAllDisplaysEntry(d)) {
      screen["all"] = true;
      json members = json::array();
      for (std::size_t m = 0; m <= i; ++m) members.push_back(m);
      screen["members"] = std::move(members);
    }
    list.push_back(std::move(screen));
  }
  return list;
}

// ---- cursor sequence ----

CursorSequence::View CursorSequence::Read() const {
  std::lock_guard lock(remoteDesktopCursorMu);
  return view_;
}

std::uint64_t CursorSequence::BeginCapture() {
  std::lock_guard lock(remoteDesktopCursorMu);
  ++view_.generation;
  view_.active = true;
  view_.inputSequence = 0;
  return view_.generation;
}

void CursorSequence::Invalidate() {
  std::lock_guard lock(remoteDesktopCursorMu);
  ++view_.generation;
  view_.active = false;
}

void CursorSequence::SetInputSequence(std::uint64_t sequence) {
  std::lock_guard lock(remoteDesktopCursorMu);
  view_.inputSequence = sequence;
}

// ---- the session ----

namespace {

// The session's screen back-ends, whose X11 captures follow the session's
// clock unless they were given one.
screens::RemoteDesktopScreens::Backends ScreensOn(screens::RemoteDesktopScreens::Backends backends,
                                                  const std::shared_ptr<foundation::clock::Clock>& clock) {
  if (!backends.clock) backends.clock = clock;
  return backends;
}

}  // namespace

RemoteDesktopSession::RemoteDesktopSession(SessionHost& host, SessionDeps deps, std::stop_token done)
    : host_(host),
      hooks_(std::move(deps.hooks)),
      clock_(foundation::clock::Required(std::move(deps.clock), "the remote desktop session")),
      done_(std::move(done)),
      screens_(ScreensOn(std::move(deps.screens), clock_)),
      streams_(host, *this, screens_, std::move(deps.registry), clock_,
               deps.opener ? std::move(deps.opener) : screen_streams::DisplayStreamOpener()),
      router_([this] { return host_.remoteDesktopInteractionAllowed(); }, std::move(deps.inputPaths)),
      quality_(*this, std::move(deps.h264), std::move(deps.monitorTimer), *deps.pool, clock_) {}

RemoteDesktopSession::~RemoteDesktopSession() {
  // The hooks' parts may run tasks over this session: they end first.
  hooks_ = Hooks{};
}

void RemoteDesktopSession::send(std::string_view type, const json& message) {
  if (Status sent = host_.Send(type, message); !sent)
    foundation::logger::Debug("cannot send", type, ":", sent.error());
}

// ---- dispatch ----

void RemoteDesktopSession::RegisterControlTypes(tunnel::tunnel_connection::ControlRoutes& routes) {
  for (std::string_view type : kRemoteDesktopTypes) routes.Add(type, *this);
}

void RemoteDesktopSession::HandleControl(const tunnel::tunnel_connection::Data& envelope, std::string_view) {
  const std::string& type = envelope.type;
  const json& message = envelope.message;
  if (type == kTypeStartRemoteDesktop) {
    std::lock_guard session(remoteDesktopSessionMu);
    if (hooks_.setupCursorMode) hooks_.setupCursorMode(message);
    startLocked(message);
  } else if (type == kTypeStopRemoteDesktop) {
    stopRemoteDesktop();
  } else if (type == kTypeScreen) {
    if (!host_.remoteDesktopAllowed()) return;
    std::lock_guard session(remoteDesktopSessionMu);
    handleScreen(message);
  } else if (type == kTypeRemoteDesktopQuality) {
    if (!host_.remoteDesktopAllowed()) return;
    std::lock_guard session(remoteDesktopSessionMu);
    quality_.handleRemoteDesktopQualityMessage(message);
  } else if (type == kTypeClipboard) {
    if (host_.remoteDesktopInteractionAllowed()) handleClipboard(message);
  } else if (type == kTypeCtrlAltDel) {
    if (!host_.remoteDesktopInteractionAllowed()) return;
    std::lock_guard input(remoteDesktopInputMu);
    if (Status s = router_.ApplyRemoteDesktopCtrlAltDel(); !s) foundation::logger::Error(s.error().message());
  } else if (type == kTypeRobot) {
    if (!host_.remoteDesktopInteractionAllowed()) return;
    input::HandleRemoteDesktopRobotMessage(
        message, router_,
        [this](const RemoteDesktopRobotCommand& command, std::uint64_t generation, std::uint64_t inputSeq) {
          return applySequencedRemoteDesktopInput(command, generation, inputSeq);
        });
  } else if (type == kTypeAnnotations || type == kTypeAnnotationsSync) {
    if (host_.remoteDesktopInteractionAllowed() && hooks_.annotation)
      hooks_.annotation(message, type == kTypeAnnotationsSync);
  } else if (type == kTypeAnnotationsReset) {
    resetRemoteDesktopAnnotations();
  }
  // Every other type belongs to another part of the tunnel, which does not
  // route it here.
}

void RemoteDesktopSession::handleScreen(const json& message) {
  const std::optional<int> index = remoteDesktopScreenIndex(message);
  if (!index) {
    foundation::logger::Info(kLogInvalidScreenIndex);
    return;
  }
  // A failed switch has put the old screen back; the browser is told which
  // one shows either way.
  (void)screens_.switchRemoteDesktopScreen(*index, *this);
  if (std::optional<json> active = remoteDesktopScreenActiveMessage()) send(kTypeScreenActive, *active);
}

void RemoteDesktopSession::handleClipboard(const json& message) {
  if (!message.is_string()) {
    foundation::logger::Info(kLogInvalidClipboard);
    return;
  }
  if (!hooks_.writeClipboard) return;
  if (Status s = hooks_.writeClipboard(message.get_ref<const std::string&>()); !s) {
    foundation::logger::Info(kLogClipboardFailed);
    foundation::logger::Error(s.error().message());
  }
}

std::optional<json> RemoteDesktopSession::remoteDesktopScreenActiveMessage() const {
  const screens::ScreenSnapshot snap = screens_.Snapshot();
  if (!snap.CurrentValid()) return std::nullopt;
  return json{{std::string(kKeyScreen), snap.current}};
}

void RemoteDesktopSession::notifyRemoteDesktopError(std::string_view code) {
  send(kTypeRemoteDesktopError, json{{std::string(kKeyCode), code}});
}

// ---- lifecycle ----

void RemoteDesktopSession::Initialize() { screens_.initRemoteDesktop(); }

void RemoteDesktopSession::AttachCursorChannel(
    const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& channel) {
  if (hooks_.attachCursorChannel) hooks_.attachCursorChannel(channel);
}

void RemoteDesktopSession::DataChannelState(std::string_view label, bool open) {
  if (hooks_.dataChannelState) hooks_.dataChannelState(label, open);
}

void RemoteDesktopSession::Stop() { stopRemoteDesktop(); }

void RemoteDesktopSession::startRemoteDesktop(const json& options) {
  std::lock_guard session(remoteDesktopSessionMu);
  startLocked(options);
}

void RemoteDesktopSession::stopRemoteDesktop() {
  std::lock_guard session(remoteDesktopSessionMu);
  stopLocked();
}

void RemoteDesktopSession::startLocked(const json& options) {
  if (!host_.remoteDesktopAllowed()) {
    foundation::logger::Info(kLogPermissionDenied);
    return;
  }
  if (WaylandSession()) {
    screens_.initRemoteDesktop();
  } else {
    screens_.refreshRemoteDesktop();
  }

  // The physical screens (an all-displays entry of an earlier start left
  // out), then the all-displays entry when asked for and possible.
  std::vector<MediaDeviceInfo> physical;
  for (MediaDeviceInfo& d : screens_.remoteDesktopDevices()) {
    if (!screens::IsAllDisplaysEntry(d)) physical.push_back(std::move(d));
  }
  std::vector<MediaDeviceInfo> offered = physical;
  if (AllDisplaysAsked(options) && hooks_.allDisplaysEntry) {
    if (std::optional<MediaDeviceInfo> all = hooks_.allDisplaysEntry(physical))
      offered.push_back(*std::move(all));
  }
  screens_.setRemoteDesktopDevices(offered);
  if (!offered.empty())
    screens_.setRemoteDesktopCurrentIndex(
        screens::initialRemoteDesktopScreen(physical, options, hooks_.cursorSampler));

  const screens::ScreenSnapshot snap = screens_.Snapshot();
  send(kTypeScreens, remoteDesktopScreensMessage(snap.devices, snap.current));

  if (offered.empty()) {
    foundation::logger::Info(kLogNoScreens);
    notifyRemoteDesktopError(kErrorNoScreens);
  } else {
    remoteDesktopActive_ = true;
    quality_.StartSession();
    quality_.startRemoteDesktopQualityMonitor(done_);
    if (Status enabled = streams_.enableCurrentRemoteDesktopStream(); !enabled) {
      remoteDesktopActive_ = false;
      foundation::logger::Info(kLogStreamStartFailed);
      foundation::logger::Error(enabled.error().message());
      notifyRemoteDesktopError(kErrorStreamStartFailed);
    } else {
      quality_.notifyRemoteDesktopQuality();
    }
  }
  if (hooks_.startClipboard) hooks_.startClipboard();
}

void RemoteDesktopSession::stopLocked() {
  // The cursor capture and mode.
  invalidateRemoteDesktopCursorCapture();
  if (hooks_.resetCursorMode) hooks_.resetCursorMode();
  // The all-displays pointer state, under the input lock.
  {
    std::lock_guard input(remoteDesktopInputMu);
    if (hooks_.compositePointer) hooks_.compositePointer->Clear();
  }
  // Mark the session inactive and reset its annotations.
  remoteDesktopActive_ = false;
  resetRemoteDesktopAnnotations();
  // End the quality session.
  quality_.StopSession();
  // No modifier held, no key release pending.
  router_.Reset();
  // Exactly the stream uses this tunnel holds, its video sources,
  // the encoder bit rate and the statistics memory.
  streams_.releaseRemoteDesktopStreams();
  quality_.setRemoteDesktopEncoderBitrate(0);
  quality_.resetRemoteDesktopStats();
  // The clipboard goes with the remote desktop: nothing of the device's
  // reaches the browser until the next start.
  if (hooks_.stopClipboard) hooks_.stopClipboard();
}

Status RemoteDesktopSession::restartRemoteDesktopCursorCapture() {
  std::lock_guard session(remoteDesktopSessionMu);
  if (!remoteDesktopActive_) return Ok();
  return streams_.updateRemoteDesktopStreamQuality();
}

// ---- sequenced input ----

Status RemoteDesktopSession::applySequencedRemoteDesktopInput(const RemoteDesktopRobotCommand& command,
                                                              std::uint64_t generation,
                                                              std::uint64_t inputSeq) {
  const foundation::clock::SteadyTime asked = clock_->Now();
  std::lock_guard input(remoteDesktopInputMu);
  const auto wait = clock_->Now() - asked;

  const bool sequenced =
      command.Type == desktop::robot_command::kTypeMoveMouse && generation != 0 && inputSeq != 0;
  if (sequenced) {
    const CursorSequence::View cursor = cursor_.Read();
    // An out-of-date pointer move is dropped without a word.
    if (!cursor.active || generation != cursor.generation || inputSeq <= cursor.inputSequence) return Ok();
  }
  if (!host_.remoteDesktopInteractionAllowed()) return Fail(std::string(input::kErrInteractionDisabled));

  std::unique_ptr<CompositePointer::Saved> saved;
  if (hooks_.compositePointer) saved = hooks_.compositePointer->Save();
  Result<RemoteDesktopRobotCommand> pointer = remoteDesktopPointerCommand(command);
  if (!pointer) {
    if (hooks_.compositePointer) hooks_.compositePointer->Restore(std::move(saved));
    return std::move(pointer).error();
  }

  const foundation::clock::SteadyTime started = clock_->Now();
  Status applied = router_.ApplyRemoteDesktopRobotCommand(*pointer);
  const foundation::clock::SteadyTime finished = clock_->Now();
  if (!applied) {
    if (hooks_.compositePointer) hooks_.compositePointer->Restore(std::move(saved));
    return applied;
  }
  const auto apply = finished - started;
  if ((wait > kSlowInputThreshold || apply > kSlowInputThreshold) &&
      (!remoteDesktopInputSlowLog || finished - *remoteDesktopInputSlowLog >= kSlowInputLogInterval)) {
    foundation::logger::Info(fmt::format(fmt::runtime(kLogSlowInput), command.Type,
                                         quality::FormatDuration(wait), quality::FormatDuration(apply)));
    remoteDesktopInputSlowLog = finished;
  }
  if (sequenced) cursor_.SetInputSequence(inputSeq);
  return Ok();
}

Result<RemoteDesktopRobotCommand> RemoteDesktopSession::remoteDesktopPointerCommand(
    const RemoteDesktopRobotCommand& command) {
  if (command.Type != desktop::robot_command::kTypeMoveMouse) return command;
  LUMORA_TRY(command.Validate());
  const screens::ScreenSnapshot snap = screens_.Snapshot();
  if (snap.CurrentValid() && screens::IsAllDisplaysEntry(snap.devices[snap.current])) {
    if (!hooks_.compositePointer) return Fail(std::string(screen_streams::kErrAllDisplaysUnavailable));
    return hooks_.compositePointer->Map(command, snap.current, snap.currentDevice, cursor_.Read().generation);
  }
  RemoteDesktopRobotCommand out = command;
  if (!out.Relative) {
    out.X += snap.currentDevice.Bounds.Min.X;
    out.Y += snap.currentDevice.Bounds.Min.Y;
  }
  return out;
}

// ---- ScreenSwitchHost ----

void RemoteDesktopSession::disableRemoteDesktopScreenStream(int index) {
  streams_.disableRemoteDesktopScreenStream(index);
}
Status RemoteDesktopSession::enableCurrentRemoteDesktopStream() {
  return streams_.enableCurrentRemoteDesktopStream();
}
void RemoteDesktopSession::resetRemoteDesktopAnnotations() {
  if (hooks_.resetAnnotations) hooks_.resetAnnotations();
}
void RemoteDesktopSession::invalidateRemoteDesktopCursorCapture() {
  cursor_.Invalidate();
  if (hooks_.invalidateCursorCapture) hooks_.invalidateCursorCapture();
}

// ---- StreamQuality ----

void RemoteDesktopSession::configureRemoteDesktopCodecSelector() {
  quality_.configureRemoteDesktopCodecSelector();
}
quality::remoteDesktopQualityProfile RemoteDesktopSession::remoteDesktopQualityProfile() {
  return quality_.remoteDesktopQualityProfile();
}
int RemoteDesktopSession::remoteDesktopEncoderBitrate() { return quality_.remoteDesktopEncoderBitrate(); }
void RemoteDesktopSession::setRemoteDesktopEncoderBitrate(int bitrate) {
  quality_.setRemoteDesktopEncoderBitrate(bitrate);
}
void RemoteDesktopSession::resetRemoteDesktopStats() { quality_.resetRemoteDesktopStats(); }
void RemoteDesktopSession::CursorConstraints(int index, mediadevices::MediaStreamConstraints& constraints) {
  if (hooks_.cursorConstraints) hooks_.cursorConstraints(index, constraints);
}

// ---- QualityHost ----

bool RemoteDesktopSession::RemoteDesktopActive() { return remoteDesktopActive_.load(); }
int RemoteDesktopSession::CurrentScreenIndex() { return screens_.remoteDesktopCurrentIndex(); }
quality::Size RemoteDesktopSession::CurrentScreenSize() {
  const screens::ScreenSnapshot snap = screens_.Snapshot();
  if (!snap.CurrentValid()) return {};
  return {snap.currentDevice.Bounds.Dx(), snap.currentDevice.Bounds.Dy()};
}
Status RemoteDesktopSession::UpdateRemoteDesktopStreamQuality() {
  return streams_.updateRemoteDesktopStreamQuality();
}
bool RemoteDesktopSession::HasPeer() { return host_.HasPeer(); }
bool RemoteDesktopSession::PeerConnected() { return host_.PeerConnected(); }
std::optional<quality::StatsReport> RemoteDesktopSession::GetStats() { return host_.GetStats(); }
bool RemoteDesktopSession::PeerHasCodecSelector() { return host_.PeerHasCodecSelector(); }
void RemoteDesktopSession::SetPeerCodecSelector(
    std::shared_ptr<mediadevices::codec::CodecSelector> selector) {
  host_.SetPeerCodecSelector(std::move(selector));
}
void RemoteDesktopSession::SendQualityActive(const quality::QualityActiveReport& report) {
  send(quality::kRemoteDesktopQualityActive, json(quality::ToJSON(report)));
}

}  // namespace lumora::remote_desktop::session
