#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/io_threads/task_group.hpp"
#include "mediadevices/frames/cursor.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"
#include "remote_desktop/screens/remote_desktop_screens.hpp"
#include "remote_desktop/session/remote_desktop_session.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

// The pointer of one tunnel's remote desktop on its way to the browser. In
// the embedded mode the capture draws the pointer into the video and only
// its state goes out on "control"; in the separate mode the browser draws
// it: the mode and each new shape go on "control", the positions as small
// texts on the browser's channel "remote-desktop-cursor-v1", sampled in
// step with the applied input when a pointer sampler exists. Every capture
// has a generation; what belongs to an older one is dropped.
namespace lumora::remote_desktop::cursor {

using mediadevices::frames::video::CursorCaptureFrame;
using mediadevices::frames::video::CursorCaptureState;

// Message types on "control".
inline constexpr std::string_view kTypeCursorState = "remote-desktop-cursor-state";
inline constexpr std::string_view kTypeCursorMode = "remote-desktop-cursor-mode";
inline constexpr std::string_view kTypeCursorShape = "remote-desktop-cursor-shape";
// Modes of the mode message, and the start option that asks for separate.
inline constexpr std::string_view kModeSeparate = "separate-v1";
inline constexpr std::string_view kModeEmbedded = "embedded";
inline constexpr std::string_view kOptionCursorMode = "cursorMode";
inline constexpr std::string_view kCursorChannelLabel = "remote-desktop-cursor-v1";

// Log texts.
inline constexpr std::string_view kLogCursorState =
    "Remote desktop cursor state: screen={} mode={} visible={}";
inline constexpr std::string_view kLogSwitchFailed = "Error switching remote desktop cursor transport";
inline constexpr std::string_view kLogPositionFailed = "Error sending remote desktop cursor position";
inline constexpr std::string_view kLogSamplingUnavailable =
    "Independent desktop cursor sampling unavailable; retaining capture feedback: {}";
inline constexpr std::string_view kLogTaskNotStarted = "remote desktop cursor: a task could not be started";

// Limits and rates.
inline constexpr std::size_t kStateQueueCapacity = 16;
inline constexpr std::size_t kFrameQueueCapacity = 1;
// Above this many bytes buffered on the cursor channel a position is dropped.
inline constexpr std::uint64_t kMaxCursorBufferedBytes = 65536;
inline constexpr std::chrono::nanoseconds kFastPoll{16'666'666};
inline constexpr std::chrono::milliseconds kSlowPoll{100};
inline constexpr std::chrono::milliseconds kFastPollWindow{500};
inline constexpr std::chrono::seconds kResendStill{1};

// The records the two workers take.
struct remoteDesktopCursorUpdate {
  std::uint64_t generation = 0;
  int screen = 0;
  CursorCaptureState state;
};
struct remoteDesktopCursorFrameUpdate {
  std::uint64_t generation = 0;
  int screen = 0;
  CursorCaptureFrame frame;
  std::uint64_t inputSeq = 0;
  bool independent = false;
};

// "cursorMode", trimmed, is "separate-v1" in any case.
bool remoteDesktopSeparateCursorRequested(const nlohmann::json& options);
// "native" and "synthetic" keep their visibility; anything else is
// ("unavailable", invisible).
CursorCaptureState normalizeRemoteDesktopCursorState(const CursorCaptureState& state);
// The text of a position on the cursor channel.
std::string remoteDesktopCursorPositionText(int screen, std::uint64_t seq, const CursorCaptureFrame& frame,
                                            std::uint64_t generation, std::uint64_t inputSeq);

// The browser's cursor channel as the transport uses it.
class CursorChannel {
 public:
  virtual ~CursorChannel() = default;
  virtual std::string Label() const = 0;
  virtual bool IsOpen() const = 0;
  virtual std::uint64_t BufferedAmount() const = 0;
  virtual Status SendText(std::string_view text) = 0;
  virtual void Close() = 0;
};

// The channel over a WebRTC data channel.
std::shared_ptr<CursorChannel> DataChannelCursor(std::shared_ptr<tunnel::webrtc_stack::DataChannel> channel);

// What the transport needs of its tunnel's session.
class CursorHost {
 public:
  virtual ~CursorHost() = default;
  // Sends one message on "control".
  virtual Status Send(std::string_view type, const nlohmann::json& message) = 0;
  // The user holds "remote-desktop".
  virtual bool RemoteDesktopAllowed() = 0;
  virtual bool RemoteDesktopActive() = 0;
  virtual int CurrentScreenIndex() = 0;
  // The current screen entry; none without a valid one.
  virtual std::optional<screens::MediaDeviceInfo> CurrentEntry() = 0;
  // Rebuilds the current stream, which begins a capture in the mode now in
  // force.
  virtual Status RestartCapture() = 0;
  // The session's input lock, taken before the cursor lock.
  virtual std::mutex& InputLock() = 0;
  // The session's cursor generation and input sequence; its lock is the
  // cursor lock.
  virtual session::CursorSequence& Sequence() = 0;
};

struct CursorTransportOptions {
  // The pointer sampler of a screen's bounds; newRemoteDesktopCursorSampler
  // when empty.
  screens::CursorSamplerFactory sampler;
  // The pointer sampler of the all-displays entry; none when empty.
  std::function<screens::CursorSampler(const screens::MediaDeviceInfo& entry)> allDisplaysSampler;
};

// Its tasks (the state and frame workers, the poll task of a separate
// capture, the restarts) run on threads of the process's joiner and hold
// the transport while they run: it lives until its owner's Shutdown (or
// `done`) has ended them.
class CursorTransport : public std::enable_shared_from_this<CursorTransport> {
  struct Made {};

 public:
  // Starts the state and frame workers on `threads` (which outlives the
  // transport); they run until `done` or Shutdown. `host` outlives the
  // transport's Shutdown.
  static std::shared_ptr<CursorTransport> Start(CursorHost& host,
                                                foundation::io_threads::ThreadJoiner& threads,
                                                std::stop_token done, CursorTransportOptions options = {});
  CursorTransport(Made, CursorHost& host, foundation::io_threads::ThreadJoiner& threads, std::stop_token done,
                  CursorTransportOptions options);
  ~CursorTransport();
  CursorTransport(const CursorTransport&) = delete;
  CursorTransport& operator=(const CursorTransport&) = delete;

  // Ends every task and waits for it; handlers called later do nothing.
  // Called from one of the transport's own tasks (the tunnel's last
  // reference went with a send of that task), it waits for the others:
  // the calling task then leaves the host alone and ends on its own.
  void Shutdown();

  void configureRemoteDesktopCursorMode(const nlohmann::json& options);
  void resetRemoteDesktopCursorMode();
  // The capture ended (the session has raised the generation already).
  void invalidateRemoteDesktopCursorCapture();
  bool remoteDesktopSeparateCursorActive();
  // The cursor part of a stream's constraints for screen `index`: a
  // separate capture while separate mode is in force, else an embedded one.
  void CursorConstraints(int index, mediadevices::MediaStreamConstraints& constraints);

  std::pair<std::uint64_t, mediadevices::frames::video::CursorStateHandler> beginRemoteDesktopCursorCapture(
      int screen);
  std::pair<std::uint64_t, mediadevices::frames::video::CursorFrameHandler>
  beginRemoteDesktopSeparateCursorCapture(int screen);

  void attachRemoteDesktopCursorChannel(const std::shared_ptr<CursorChannel>& channel);
  void remoteDesktopCursorChannelOpened(std::string_view label);
  void remoteDesktopCursorChannelClosed(std::string_view label);

  screens::CursorSampler currentRemoteDesktopCursorSampler();

  void enqueueRemoteDesktopCursorUpdate(remoteDesktopCursorUpdate update);
  void enqueueRemoteDesktopCursorFrame(remoteDesktopCursorFrameUpdate frame);

 private:
  // The transport's own fields, guarded by the session's cursor lock.
  struct Fields {
    int screen = 0;
    std::optional<CursorCaptureState> last;
    std::shared_ptr<CursorChannel> channel;
    bool channelOpen = false;
    bool separateRequested = false;
    bool separateActive = false;
    bool modeSent = false;
    std::string shapeID;
    std::uint64_t sequence = 0;
    bool independent = false;
  };

  template <typename Work>
  decltype(auto) locked(Work&& work);
  void openedLocked(bool& restart);
  void sendRemoteDesktopCursorMode(std::string_view mode, int screen);
  void sendRemoteDesktopCursorFrame(const remoteDesktopCursorFrameUpdate& update);
  void restartRemoteDesktopCursorCapture(bool separate);
  void pollRemoteDesktopCursor(std::uint64_t generation, int screen, screens::CursorSampler sampler);
  void stateWorker();
  void frameWorker();
  // Runs `task` on the joiner, holding the transport; not once ended.
  void startTask(std::function<void()> task);
  // Waits until `deadline` or the end; false at the end.
  bool sleepUntil(std::chrono::steady_clock::time_point deadline);
  bool ended() const { return stop_.stop_requested(); }
  // Ends the waits of every worker and task.
  void wakeAll();
  // Sends on "control"; false once the transport has ended, also when it
  // ended during the send: the host may be gone then.
  bool send(std::string_view type, const nlohmann::json& message);

  CursorHost& host_;
  CursorTransportOptions options_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> onDone_;

  Fields fields_;  // guarded by host_.Sequence()'s cursor lock

  // remoteDesktopCursorQueueMu: the two queues, taken alone.
  std::mutex remoteDesktopCursorQueueMu;
  std::condition_variable_any queueReady_;
  std::deque<remoteDesktopCursorUpdate> remoteDesktopCursorUpdates;
  std::deque<remoteDesktopCursorFrameUpdate> remoteDesktopCursorFrameUpdates;

  std::mutex sleepMu_;
  std::condition_variable_any sleepWake_;

  // Whether the transport still takes the capture's reports. A capture
  // may outlive the tunnel (another tunnel still shows it): its handlers
  // keep this, not the transport, and look at it under its lock, held
  // shared by every handler and exclusively by Shutdown.
  struct Liveness {
    std::shared_mutex mu;
    bool closed = false;  // guarded by mu
  };
  const std::shared_ptr<Liveness> alive_ = std::make_shared<Liveness>();

  // Every task of the transport, on the process's joiner.
  foundation::io_threads::TaskGroup tasks_;
};

// The transport over a tunnel's session, its tasks on `threads`; shut down
// when it goes.
class SessionCursorTransport {
 public:
  SessionCursorTransport(session::RemoteDesktopSession& session,
                         foundation::io_threads::ThreadJoiner& threads, CursorTransportOptions options = {});
  ~SessionCursorTransport();
  SessionCursorTransport(const SessionCursorTransport&) = delete;
  SessionCursorTransport& operator=(const SessionCursorTransport&) = delete;
  CursorTransport& Transport() { return *transport_; }

 private:
  std::unique_ptr<CursorHost> host_;
  std::shared_ptr<CursorTransport> transport_;
};

// The transport as the session's hooks (cursor mode, capture policy,
// channel and channel states, and `initialSampler` or
// newRemoteDesktopCursorSampler for the initial screen). The transport
// ends when the last of the hooks goes.
session::Hooks CursorTransportHooks(std::shared_ptr<SessionCursorTransport> transport,
                                    screens::CursorSamplerFactory initialSampler = {});
// Both steps for `session`, the tasks on `threads` (the process's joiner).
session::Hooks CursorTransportHooks(session::RemoteDesktopSession& session,
                                    foundation::io_threads::ThreadJoiner& threads,
                                    CursorTransportOptions options = {});

}  // namespace lumora::remote_desktop::cursor
