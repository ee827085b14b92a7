#pragma once

#include <memory>
#include <vector>

#include "mediadevices/track/track.hpp"

namespace lumora::mediadevices {

// A set of tracks. Safe to use from several tasks; it starts no task.
class MediaStream {
 public:
  virtual ~MediaStream() = default;
  // Adds the track unless it is already held (or null).
  virtual void AddTrack(const std::shared_ptr<track::Track>& track) = 0;
  // The held tracks of the audio kind.
  virtual std::vector<std::shared_ptr<track::Track>> GetAudioTracks() const = 0;
  // Every held track, in the order they were added.
  virtual std::vector<std::shared_ptr<track::Track>> GetTracks() const = 0;
  // The held tracks of the video kind.
  virtual std::vector<std::shared_ptr<track::Track>> GetVideoTracks() const = 0;
  // Removes the track when it is held.
  virtual void RemoveTrack(const std::shared_ptr<track::Track>& track) = 0;
};

// A stream holding each given track once.
std::shared_ptr<MediaStream> NewMediaStream(const std::vector<std::shared_ptr<track::Track>>& tracks = {});

}  // namespace lumora::mediadevices
