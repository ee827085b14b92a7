#include <cstdio>
#include <utility>

#include "remote_desktop/screen_streams/screen_streams.hpp"

namespace lumora::remote_desktop::screen_streams {

void watchMediaStreamTracks(const std::shared_ptr<mediadevices::MediaStream>& stream) {
  if (!stream) return;
  for (const std::shared_ptr<mediadevices::track::Track>& track : stream->GetTracks()) {
    track->OnEnded([id = track->ID()](const Error& err) {
      std::printf("Track (ID: %s) ended with error: %s\n", id.c_str(), err.message().c_str());
      std::fflush(stdout);
    });
  }
}

void closeMediaStream(const std::shared_ptr<PeerStream>& stream) {
  if (!stream) return;
  for (const std::shared_ptr<tunnel::peer::Track>& track : stream->GetTracks()) {
    if (track) track->Close();
  }
}

Result<std::shared_ptr<PeerStream>> replaceRemoteDesktopTrackWithReopenedStream(
    const std::shared_ptr<PeerStream>& oldStream, const ReopenSteps& steps) {
  if (!oldStream) return Fail(std::string(kErrActiveStreamMissing));
  const std::vector<std::shared_ptr<mediadevices::track::Track>> oldVideo =
      oldStream->Media()->GetVideoTracks();
  if (oldVideo.empty()) return Fail(std::string(kErrActiveStreamNoVideo));
  const std::shared_ptr<tunnel::peer::Track> oldTrack = oldStream->Bound(oldVideo.front());
  LUMORA_TRY(steps.detach(oldTrack, oldStream));

  if (steps.closeOld) {
    steps.closeOld(oldStream);
  } else {
    closeMediaStream(oldStream);
  }
  const auto closeNew = [&](const std::shared_ptr<PeerStream>& s) {
    if (steps.closeNew) {
      steps.closeNew(s);
    } else {
      closeMediaStream(s);
    }
  };

  Result<std::shared_ptr<PeerStream>> opened = steps.open();
  if (!opened) return std::move(opened).error();
  const std::shared_ptr<PeerStream> next = *std::move(opened);
  if (!next) return Fail(std::string(kErrNewStreamNoVideo));
  const std::vector<std::shared_ptr<mediadevices::track::Track>> newVideo = next->Media()->GetVideoTracks();
  if (newVideo.empty()) {
    closeNew(next);
    return Fail(std::string(kErrNewStreamNoVideo));
  }
  const std::shared_ptr<tunnel::peer::Track> newTrack = next->Bound(newVideo.front());
  if (Status replaced = steps.replace(oldTrack, newTrack, oldStream, next); !replaced) {
    closeNew(next);
    return std::move(replaced).error();
  }
  return next;
}

}  // namespace lumora::remote_desktop::screen_streams
