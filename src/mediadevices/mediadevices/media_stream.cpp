#include "mediadevices/mediadevices/media_stream.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace lumora::mediadevices {
namespace {

class mediaStream final : public MediaStream {
 public:
  void AddTrack(const std::shared_ptr<track::Track>& track) override {
    if (!track) return;
    std::unique_lock lock(l);
    if (std::find(tracks.begin(), tracks.end(), track) == tracks.end()) tracks.push_back(track);
  }
  void RemoveTrack(const std::shared_ptr<track::Track>& track) override {
    std::unique_lock lock(l);
    std::erase(tracks, track);
  }
  std::vector<std::shared_ptr<track::Track>> GetTracks() const override { return Of(std::nullopt); }
  std::vector<std::shared_ptr<track::Track>> GetVideoTracks() const override {
    return Of(rtp::RTPCodecType::kVideo);
  }
  std::vector<std::shared_ptr<track::Track>> GetAudioTracks() const override {
    return Of(rtp::RTPCodecType::kAudio);
  }

 private:
  std::vector<std::shared_ptr<track::Track>> Of(std::optional<rtp::RTPCodecType> kind) const {
    std::shared_lock lock(l);
    std::vector<std::shared_ptr<track::Track>> out;
    for (const std::shared_ptr<track::Track>& t : tracks) {
      if (!kind || t->Kind() == *kind) out.push_back(t);
    }
    return out;
  }

  // Insertion order, each track once.
  std::vector<std::shared_ptr<track::Track>> tracks;  // guarded by l
  mutable std::shared_mutex l;
};

}  // namespace

std::shared_ptr<MediaStream> NewMediaStream(const std::vector<std::shared_ptr<track::Track>>& tracks) {
  auto s = std::make_shared<mediaStream>();
  for (const std::shared_ptr<track::Track>& t : tracks) s->AddTrack(t);
  return s;
}

}  // namespace lumora::mediadevices
