#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mediadevices/track/video_track.hpp"
#include "remote_desktop/session/remote_desktop_session.hpp"

// Recording stand-ins for what a tunnel's remote-desktop session is made
// of besides its input paths: the tunnel (the session host), the screen
// opener and the encoder builder. Safe to use from the session's tasks.
namespace lumora::remote_desktop::session::fakes {

// A screen entry of the given bounds.
inline MediaDeviceInfo Screen(std::string id, int x, int width = 1920, int height = 1080) {
  return {id, mediadevices::track::MediaDeviceType::VideoInput, id, "screen",
          mediadevices::frames::Rect(x, 0, x + width, height)};
}

class Capture final : public mediadevices::track::Source {
 public:
  explicit Capture(std::string id) : id_(std::move(id)) {}
  Status Close() override { return Ok(); }
  std::string ID() override { return id_; }

 private:
  std::string id_;
};

// Opens one video track per screen over grey frames and records each
// open's screen and cursor wiring; fails the next `failures` opens.
class Opener final : public screen_streams::StreamOpener {
 public:
  Result<std::shared_ptr<mediadevices::MediaStream>> OpenScreen(const mediadevices::MediaStreamConstraints& c,
                                                                const MediaDeviceInfo& entry) override {
    {
      std::lock_guard lock(mu_);
      opened_.push_back(entry.DeviceID);
      policies_.push_back(c.CursorCapturePolicy);
    }
    if (failures.load() > 0) {
      --failures;
      return Fail("capture busy");
    }
    auto reader = std::make_shared<mediadevices::frames::video::ReaderFunc>([] {
      auto img = mediadevices::frames::NewRGBA(mediadevices::frames::Rect(0, 0, 64, 36));
      std::memset(img->Pix.data(), 128, img->Pix.size());
      return mediadevices::frames::video::ReadResult{img, {}, Ok()};
    });
    return mediadevices::NewMediaStream({mediadevices::track::newVideoTrackFromReader(
        std::make_shared<Capture>(entry.DeviceID), reader, nullptr)});
  }
  Result<std::shared_ptr<mediadevices::MediaStream>> OpenUser(
      const mediadevices::MediaStreamConstraints&) override {
    return Fail("no other sources");
  }

  // The device ids and cursor policies of every open, in order.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> Policies() {
    std::lock_guard lock(mu_);
    return policies_;
  }

  std::atomic<int> failures{0};

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;    // guarded by mu_
  std::vector<std::string> policies_;  // guarded by mu_
};

// A tunnel with a connected peer, recording what is sent and done to it.
class Host final : public SessionHost {
 public:
  using Streams = std::vector<std::shared_ptr<tunnel::peer::MediaStream>>;

  bool remoteDesktopAllowed() override { return desktop.load(); }
  bool remoteDesktopInteractionAllowed() override { return interaction.load(); }
  Status Send(std::string_view type, const nlohmann::json& message) override {
    std::lock_guard lock(mu_);
    sent_.push_back({{"type", type}, {"message", message}});
    return Ok();
  }
  bool HasPeer() override { return true; }
  bool PeerConnected() override { return true; }
  Status AddStream(const std::shared_ptr<tunnel::peer::MediaStream>& s) override {
    std::lock_guard lock(mu_);
    added_.push_back(s);
    return Ok();
  }
  Status RemoveStream(const std::shared_ptr<tunnel::peer::MediaStream>& s) override {
    std::lock_guard lock(mu_);
    removed_.push_back(s);
    return Ok();
  }
  Status DetachTrackForReplacement(const std::shared_ptr<tunnel::peer::Track>&,
                                   const std::shared_ptr<tunnel::peer::MediaStream>&) override {
    return Ok();
  }
  Status ReplaceTrack(const std::shared_ptr<tunnel::peer::Track>&,
                      const std::shared_ptr<tunnel::peer::Track>&,
                      const std::shared_ptr<tunnel::peer::MediaStream>&,
                      const std::shared_ptr<tunnel::peer::MediaStream>& newStream) override {
    std::lock_guard lock(mu_);
    replacedWith_.push_back(newStream);
    return Ok();
  }
  std::shared_ptr<const mediadevices::codec::CodecSelector> MediaCodecSelector() override { return nullptr; }
  bool PeerHasCodecSelector() override { return Selector() != nullptr; }
  void SetPeerCodecSelector(std::shared_ptr<mediadevices::codec::CodecSelector> s) override {
    std::lock_guard lock(mu_);
    selector_ = std::move(s);
  }
  std::optional<quality::StatsReport> GetStats() override { return std::nullopt; }

  // Every envelope {"type", "message"} sent, in order.
  std::vector<nlohmann::json> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> SentTypes() {
    std::vector<std::string> types;
    for (const nlohmann::json& m : Sent()) types.push_back(m["type"]);
    return types;
  }
  // The messages of one type.
  std::vector<nlohmann::json> Of(std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& m : Sent())
      if (m["type"] == type) out.push_back(m["message"]);
    return out;
  }
  void ClearSent() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  Streams Added() {
    std::lock_guard lock(mu_);
    return added_;
  }
  Streams Removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }
  Streams ReplacedWith() {
    std::lock_guard lock(mu_);
    return replacedWith_;
  }
  std::shared_ptr<mediadevices::codec::CodecSelector> Selector() {
    std::lock_guard lock(mu_);
    return selector_;
  }

  std::atomic<bool> desktop{true};
  std::atomic<bool> interaction{true};

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> sent_;                              // guarded by mu_
  Streams added_, removed_, replacedWith_;                        // guarded by mu_
  std::shared_ptr<mediadevices::codec::CodecSelector> selector_;  // guarded by mu_
};

// An encoder builder that builds nothing: the tests look at the session,
// not at the video.
class Builder final : public mediadevices::codec::VideoEncoderBuilder {
 public:
  Result<std::shared_ptr<mediadevices::codec::ReadCloser>> BuildVideoEncoder(
      std::shared_ptr<mediadevices::frames::video::Reader>, const mediadevices::prop::Media&) override {
    return Fail("not built in this test");
  }
  mediadevices::codec::RTPCodec RTPCodec() override { return {}; }
};

// Hands the control message {type, message} to the session.
inline void Deliver(RemoteDesktopSession& session, std::string_view type, nlohmann::json message) {
  tunnel::tunnel_connection::Data d;
  d.type = std::string(type);
  d.message = std::move(message);
  session.HandleControl(d, nlohmann::json{{"type", d.type}, {"message", d.message}}.dump());
}

}  // namespace lumora::remote_desktop::session::fakes
