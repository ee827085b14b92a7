#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "desktop/robot_command/remote_desktop_robot_command.hpp"
#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "remote_desktop/input/input_router.hpp"
#include "remote_desktop/input/robot_message.hpp"
#include "remote_desktop/quality/encoder.hpp"
#include "remote_desktop/quality/quality_controller.hpp"
#include "remote_desktop/screen_streams/screen_streams.hpp"
#include "remote_desktop/screens/remote_desktop_screens.hpp"
#include "remote_desktop/session/screen_index.hpp"
#include "tunnel/streams/streams.hpp"
#include "tunnel/tunnel_connection/features.hpp"

// The remote-desktop part of one tunnel: the remote-desktop messages of the
// control channel, the user's rights over them, the start and stop of the
// tunnel's remote desktop, and its sequenced input. The screens, the shared
// screen streams, quality adaptation and the input router do the work.
namespace lumora::remote_desktop::session {

using desktop::robot_command::RemoteDesktopRobotCommand;
using screen_streams::SessionHost;
using screens::MediaDeviceInfo;

// Incoming message types.
inline constexpr std::string_view kTypeStartRemoteDesktop = "start-remote-desktop";
inline constexpr std::string_view kTypeStopRemoteDesktop = "stop-remote-desktop";
inline constexpr std::string_view kTypeScreen = "screen";
inline constexpr std::string_view kTypeRemoteDesktopQuality = "remote-desktop-quality";
inline constexpr std::string_view kTypeClipboard = "clipboard";
inline constexpr std::string_view kTypeCtrlAltDel = "CtrlAltDel";
inline constexpr std::string_view kTypeRobot = "robot";
inline constexpr std::string_view kTypeAnnotations = "remote-desktop-annotations";
inline constexpr std::string_view kTypeAnnotationsSync = "remote-desktop-annotations-sync";
inline constexpr std::string_view kTypeAnnotationsReset = "remote-desktop-annotations-reset";
// Every incoming type, as the session registers them with its tunnel.
inline constexpr std::array<std::string_view, 10> kRemoteDesktopTypes = {
    kTypeStartRemoteDesktop, kTypeStopRemoteDesktop, kTypeScreen, kTypeRemoteDesktopQuality,
    kTypeClipboard,          kTypeCtrlAltDel,        kTypeRobot,  kTypeAnnotations,
    kTypeAnnotationsSync,    kTypeAnnotationsReset};
// Outgoing message types.
inline constexpr std::string_view kTypeScreens = "screens";
inline constexpr std::string_view kTypeRemoteDesktopError = "remote-desktop-error";
inline constexpr std::string_view kTypeScreenActive = "remote-desktop-screen-active";

// Error codes of "remote-desktop-error".
inline constexpr std::string_view kErrorNoScreens = "no-screens";
inline constexpr std::string_view kErrorStreamStartFailed = "stream-start-failed";

// Start options.
inline constexpr std::string_view kOptionAllDisplays = "allDisplays";
inline constexpr std::string_view kAllDisplaysHorizontal = "horizontal-v1";

// Log texts.
inline constexpr std::string_view kLogPermissionDenied = "Remote desktop permission denied";
inline constexpr std::string_view kLogNoScreens = "Remote desktop request found no available screens";
inline constexpr std::string_view kLogStreamStartFailed = "Unable to start remote desktop video stream";
inline constexpr std::string_view kLogInvalidScreenIndex = "Invalid remote desktop screen index";
inline constexpr std::string_view kLogInvalidClipboard = "Invalid remote desktop clipboard message";
inline constexpr std::string_view kLogClipboardFailed = "Unable to update the local clipboard";
inline constexpr std::string_view kLogSlowInput = "Remote desktop slow input: type={} wait={} apply={}";

// Commands slower than this to wait for or to perform are logged, at most
// once in kSlowInputLogInterval.
inline constexpr std::chrono::milliseconds kSlowInputThreshold{150};
inline constexpr std::chrono::seconds kSlowInputLogInterval{5};

// The "screens" message of a device list: one object per entry, in order,
// {"index", "width", "height", "active"}; an all-displays entry also has
// "all": true and "members": the indexes before it and its own.
nlohmann::json remoteDesktopScreensMessage(const std::vector<MediaDeviceInfo>& devices, int current);

// The cursor state that input sequencing reads, under the tunnel's cursor
// lock: whether a cursor capture runs, its generation (raised by every new
// capture and every invalidation) and the input sequence of the last
// applied pointer move (reset by every new capture). The cursor transport
// drives the capture; the session only invalidates it when it stops.
class CursorSequence {
 public:
  struct View {
    bool active = false;
    std::uint64_t generation = 0;
    std::uint64_t inputSequence = 0;
  };
  View Read() const;
  // A new cursor capture: the next generation, active, sequence 0; returns
  // the generation.
  std::uint64_t BeginCapture();
  // The capture ends: the next generation, not active.
  void Invalidate();
  void SetInputSequence(std::uint64_t sequence);
  // Runs `work` with the cursor lock held, over the view itself: the
  // cursor transport keeps its own fields under the same lock. `work`
  // neither blocks nor sends.
  template <typename Work>
  decltype(auto) Locked(Work&& work) {
    std::lock_guard lock(remoteDesktopCursorMu);
    return std::forward<Work>(work)(view_);
  }

 private:
  mutable std::mutex remoteDesktopCursorMu;
  View view_;  // guarded by remoteDesktopCursorMu
};

// The all-displays pointer tracking of the composite desktop. Called with
// the tunnel's input lock held.
class CompositePointer {
 public:
  // The tracking state, kept before a command and put back when it fails.
  class Saved {
   public:
    virtual ~Saved() = default;
  };
  virtual ~CompositePointer() = default;
  virtual std::unique_ptr<Saved> Save() = 0;
  virtual void Restore(std::unique_ptr<Saved> saved) = 0;
  // A pointer move on the all-displays entry `index` turned into desktop
  // coordinates for the cursor generation `generation`.
  virtual Result<RemoteDesktopRobotCommand> Map(const RemoteDesktopRobotCommand& command, int index,
                                                const MediaDeviceInfo& entry, std::uint64_t generation) = 0;
  // Forgets the tracking (the stop of the remote desktop).
  virtual void Clear() = 0;
};

// The parts of the session that other components provide: the cursor
// transport, the clipboard, the all-displays desktop and the annotation
// overlay. An empty slot leaves that part out: nothing is done for it.
struct Hooks {
  // Cursor transport: the cursor mode of a start's options, the end of the
  // capture and of the mode, the cursor policy of a screen stream, the
  // browser's cursor channel and the data channels' states.
  std::function<void(const nlohmann::json& options)> setupCursorMode;
  std::function<void()> invalidateCursorCapture;
  std::function<void()> resetCursorMode;
  std::function<void(int index, mediadevices::MediaStreamConstraints& constraints)> cursorConstraints;
  std::function<void(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& channel)> attachCursorChannel;
  std::function<void(std::string_view label, bool open)> dataChannelState;
  // The pointer sampler of a screen, for the "cursor" initial screen.
  screens::CursorSamplerFactory cursorSampler;
  // Clipboard: its synchronisation, started by every permitted start and
  // ended by every stop, and the write of the browser's text.
  std::function<void()> startClipboard;
  std::function<Status(std::string_view text)> writeClipboard;
  std::function<void()> stopClipboard;
  // All-displays desktop: its entry for the physical screens, and its
  // pointer tracking.
  std::function<std::optional<MediaDeviceInfo>(const std::vector<MediaDeviceInfo>& screens)> allDisplaysEntry;
  std::shared_ptr<CompositePointer> compositePointer;
  // Annotation overlay: an action or snapshot ("message" of the annotation
  // messages) of a user with the interaction right, and the reset.
  std::function<void(const nlohmann::json& message, bool snapshot)> annotation;
  std::function<void()> resetAnnotations;
};

// What a session is made of besides its tunnel.
struct SessionDeps {
  // Screen detection; the X11 registry and the registered drivers when
  // empty.
  screens::RemoteDesktopScreens::Backends screens;
  // The shared stream registry (required).
  std::shared_ptr<tunnel::streams::Streams> registry;
  // GetDisplayMedia when null.
  std::shared_ptr<screen_streams::StreamOpener> opener;
  // The input robot, the X11 keyboard and the Wayland back-end.
  input::InputPaths inputPaths;
  // The H.264 encoder builder of a set of encoder parameters (required).
  quality::H264BuilderFactory h264;
  // The process's clock (required): the session's timings, the quality
  // monitor's and the transforms' waits.
  std::shared_ptr<foundation::clock::Clock> clock;
  // The quality monitor's ticks (required): the tunnel's io_context's timer
  // (quality::NewIoMonitorTimer), at times of `clock`, and the pool they run
  // on, which outlives the session.
  std::unique_ptr<quality::MonitorTimer> monitorTimer;
  foundation::io_threads::BlockingPool* pool = nullptr;
  Hooks hooks;
};

class RemoteDesktopSession final : public tunnel::tunnel_connection::RemoteDesktopHandler,
                                   private screens::ScreenSwitchHost,
                                   private screen_streams::StreamQuality,
                                   private quality::QualityHost {
 public:
  // `host` must outlive the session; `done` ends the quality monitor with
  // the tunnel.
  RemoteDesktopSession(SessionHost& host, SessionDeps deps, std::stop_token done = {});
  ~RemoteDesktopSession() override;
  RemoteDesktopSession(const RemoteDesktopSession&) = delete;
  RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

  // Replaces the hooks; only before the session is handed to its tunnel
  // (the parts made over the session itself, such as the cursor
  // transport). The hooks go first when the session ends.
  void InstallHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // RemoteDesktopHandler: the control messages of the remote-desktop types
  // (the only ones it registers and acts on), the first detection when the
  // peer connects, the cursor channel and the channels' states, and the
  // stop.
  void RegisterControlTypes(tunnel::tunnel_connection::ControlRoutes& routes) override;
  void HandleControl(const tunnel::tunnel_connection::Data& envelope, std::string_view raw) override;
  void Initialize() override;
  void AttachCursorChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& channel) override;
  void DataChannelState(std::string_view label, bool open) override;
  void Stop() override;

  // The start sequence for the options of "start-remote-desktop", and the
  // stop sequence (also the tunnel's reset).
  void startRemoteDesktop(const nlohmann::json& options);
  void stopRemoteDesktop();
  void notifyRemoteDesktopError(std::string_view code);
  // {"screen": index} for the current index; none when it is not valid.
  std::optional<nlohmann::json> remoteDesktopScreenActiveMessage() const;

  // One input command under the tunnel's input lock: stale sequenced
  // pointer moves dropped, the interaction right checked, coordinates made
  // desktop coordinates, the command performed and a sequenced move's
  // sequence recorded.
  Status applySequencedRemoteDesktopInput(const RemoteDesktopRobotCommand& command, std::uint64_t generation,
                                          std::uint64_t inputSeq);
  // The coordinate step of a pointer move, for the current entry.
  Result<RemoteDesktopRobotCommand> remoteDesktopPointerCommand(const RemoteDesktopRobotCommand& command);

  bool remoteDesktopActive() const { return remoteDesktopActive_.load(); }
  screens::RemoteDesktopScreens& Screens() { return screens_; }
  screen_streams::RemoteDesktopStreams& Streams() { return streams_; }
  quality::QualityController& Quality() { return quality_; }
  input::InputRouter& Router() { return router_; }
  CursorSequence& Cursor() { return cursor_; }
  // The input lock, taken before the cursor lock by whoever holds both.
  std::mutex& InputLock() { return remoteDesktopInputMu; }
  SessionHost& Host() { return host_; }
  // Ends with the tunnel.
  std::stop_token Done() const { return done_; }
  // Rebuilds the current stream with its present quality while the remote
  // desktop runs, which begins a capture in the cursor mode now in force.
  Status restartRemoteDesktopCursorCapture();

 private:
  // The two sequences, with remoteDesktopSessionMu held.
  void startLocked(const nlohmann::json& options);
  void stopLocked();
  void handleScreen(const nlohmann::json& message);
  void handleClipboard(const nlohmann::json& message);
  void send(std::string_view type, const nlohmann::json& message);

  // ScreenSwitchHost.
  void disableRemoteDesktopScreenStream(int index) override;
  Status enableCurrentRemoteDesktopStream() override;
  void resetRemoteDesktopAnnotations() override;
  void invalidateRemoteDesktopCursorCapture() override;

  // StreamQuality.
  void configureRemoteDesktopCodecSelector() override;
  quality::remoteDesktopQualityProfile remoteDesktopQualityProfile() override;
  int remoteDesktopEncoderBitrate() override;
  void setRemoteDesktopEncoderBitrate(int bitrate) override;
  void resetRemoteDesktopStats() override;
  void CursorConstraints(int index, mediadevices::MediaStreamConstraints& constraints) override;

  // QualityHost.
  bool RemoteDesktopActive() override;
  int CurrentScreenIndex() override;
  quality::Size CurrentScreenSize() override;
  Status UpdateRemoteDesktopStreamQuality() override;
  bool HasPeer() override;
  bool PeerConnected() override;
  std::optional<quality::StatsReport> GetStats() override;
  bool PeerHasCodecSelector() override;
  void SetPeerCodecSelector(std::shared_ptr<mediadevices::codec::CodecSelector> selector) override;
  void SendQualityActive(const quality::QualityActiveReport& report) override;

  SessionHost& host_;
  Hooks hooks_;
  std::shared_ptr<foundation::clock::Clock> clock_;
  std::stop_token done_;

  std::atomic<bool> remoteDesktopActive_{false};

  // Serialises the start, the stop and the screen and quality changes of
  // the tunnel: the stop of a tunnel's reset comes from another task than
  // its messages. Taken before the quality and stream locks; never by
  // input or the quality monitor.
  std::mutex remoteDesktopSessionMu;

  // The input lock: every input command of the tunnel, one at a time; taken
  // before the cursor lock and the router's own lock.
  std::mutex remoteDesktopInputMu;
  std::optional<foundation::clock::SteadyTime> remoteDesktopInputSlowLog;  // guarded by remoteDesktopInputMu
  CursorSequence cursor_;

  // Declared in the order they use each other; the quality controller last,
  // so that its monitor ends before anything it reads goes.
  screens::RemoteDesktopScreens screens_;
  screen_streams::RemoteDesktopStreams streams_;
  input::InputRouter router_;
  quality::QualityController quality_;
};

}  // namespace lumora::remote_desktop::session
