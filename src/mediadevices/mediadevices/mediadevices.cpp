#include "mediadevices/mediadevices/mediadevices.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include "mediadevices/driver/manager.hpp"
#include "mediadevices/frames/capture_control.hpp"
#include "mediadevices/mediadevices/detail/log.hpp"
#include "mediadevices/track/video_track.hpp"

namespace lumora::mediadevices {
namespace {

// A driver is opened, read and closed by one task at a time: selections
// (which open every closed candidate to read its properties) run one after
// the other.
std::mutex& SelectionMu() {
  static std::mutex mu;
  return mu;
}

// A driver as the source of its track: the track's Close closes the driver.
class driverSource final : public track::Source {
 public:
  explicit driverSource(std::shared_ptr<driver::Driver> d) : driver_(std::move(d)) {}
  Status Close() override { return driver_->Close(); }
  std::string ID() override { return driver_->ID(); }

 private:
  std::shared_ptr<driver::Driver> driver_;
};

using DriverProperties = std::vector<std::pair<std::shared_ptr<driver::Driver>, std::vector<prop::Media>>>;

// The properties of every driver that passes the filter. Closed drivers are
// opened for it and closed again; one that cannot be opened is left out.
DriverProperties queryDriverProperties(const driver::FilterFn& filter) {
  DriverProperties out;
  std::vector<std::shared_ptr<driver::Driver>> opened;
  for (const std::shared_ptr<driver::Driver>& d : driver::GetManager().Query(filter)) {
    if (d->Status() == driver::kStateClosed) {
      if (!d->Open()) continue;
      opened.push_back(d);
    }
    out.emplace_back(d, d->Properties());
  }
  for (const std::shared_ptr<driver::Driver>& d : opened) (void)d->Close();
  return out;
}

struct BestDriver {
  std::shared_ptr<driver::Driver> driver;
  MediaTrackConstraints constraints;
};

Result<BestDriver> selectBestDriver(const driver::FilterFn& filter,
                                    const MediaTrackConstraints& constraints) {
  const DriverProperties candidates = queryDriverProperties(filter);
  std::shared_ptr<driver::Driver> best;
  const prop::Media* bestProp = nullptr;
  double bestScore = std::numeric_limits<double>::infinity();
  std::string found;
  for (const auto& [d, props] : candidates) {
    const double priority = d->Info().Priority;
    for (const prop::Media& p : props) {
      found += "\n\n" + p.String();
      const prop::Distance fit = constraints.FitnessDistance(p);
      if (!fit.ok) continue;
      const double score = fit.distance - priority;
      if (score < bestScore) {
        bestScore = score;
        best = d;
        bestProp = &p;
      }
    }
  }
  detail::Debugf("{}", "\n============ Found Properties ============" + found +
                           "\n\n=============== Constraints ==============\n\n" + constraints.String() +
                           "\n\n================ Best Fit ================\n\n" +
                           (bestProp != nullptr ? bestProp->String() : std::string("Not found")));
  if (!best) return Fail(std::string(errNotFound));

  BestDriver chosen{best, constraints};
  chosen.constraints.selectedMedia = prop::Media{};
  LUMORA_TRY(chosen.constraints.selectedMedia.MergeConstraints(constraints));
  chosen.constraints.selectedMedia.Merge(*bestProp);
  return chosen;
}

Result<std::shared_ptr<track::Track>> newVideoTrackFromDriver(
    const std::shared_ptr<driver::Driver>& d, driver::VideoRecorder& recorder,
    const MediaTrackConstraints& constraints, std::shared_ptr<const codec::CodecSelector> selector) {
  Result<std::shared_ptr<frames::video::Reader>> reader = recorder.VideoRecord(constraints.selectedMedia);
  if (!reader) return std::move(reader).error();
  if (*reader == nullptr) {
    (void)d->Close();
    return Fail("driver " + d->ID() + " started no reader");
  }
  if (auto* setter = dynamic_cast<frames::video::CursorCapturePolicySetter*>(reader->get())) {
    setter->SetCursorCapturePolicy(constraints.cursorCapturePolicy);
  }
  if (constraints.i420Frames) {
    if (auto* setter = dynamic_cast<frames::video::I420FrameSetter*>(reader->get()))
      setter->SetI420Frames(true);
  }
  if (constraints.onCursorState) {
    if (auto* reporter = dynamic_cast<frames::video::CursorStateReporter*>(reader->get())) {
      reporter->SetCursorStateHandler(constraints.onCursorState);
    }
  }
  if (constraints.onCursorFrame) {
    if (auto* reporter = dynamic_cast<frames::video::CursorFrameReporter*>(reader->get())) {
      reporter->SetCursorFrameHandler(constraints.onCursorFrame);
    }
  }
  return track::newVideoTrackFromReader(std::make_shared<driverSource>(d), *std::move(reader),
                                        std::move(selector));
}

Result<std::shared_ptr<track::Track>> newTrackFromDriver(
    const std::shared_ptr<driver::Driver>& d, const MediaTrackConstraints& constraints,
    std::shared_ptr<const codec::CodecSelector> selector) {
  LUMORA_TRY(d->Open());
  if (auto* video = dynamic_cast<driver::VideoRecorder*>(d.get())) {
    return newVideoTrackFromDriver(d, *video, constraints, std::move(selector));
  }
  (void)d->Close();
  if (dynamic_cast<driver::AudioRecorder*>(d.get()) != nullptr)
    return Fail(std::string(kErrAudioUnavailable));
  // The selection filters let only recorders through.
  return Fail(std::string(errInvalidDriverType));
}

Result<std::shared_ptr<track::Track>> selectAndOpen(const driver::FilterFn& filter,
                                                    const MediaTrackConstraints& constraints,
                                                    std::shared_ptr<const codec::CodecSelector> selector) {
  Result<BestDriver> best = selectBestDriver(filter, constraints);
  if (!best) return std::move(best).error();
  return newTrackFromDriver(best->driver, best->constraints, std::move(selector));
}

Result<std::shared_ptr<track::Track>> selectScreen(const MediaTrackConstraints& constraints,
                                                   std::shared_ptr<const codec::CodecSelector> selector) {
  return selectAndOpen(driver::FilterAnd(driver::FilterVideoRecorder(),
                                         driver::FilterDeviceType(std::string(driver::kDeviceTypeScreen))),
                       constraints, std::move(selector));
}

Result<std::shared_ptr<track::Track>> selectVideo(const MediaTrackConstraints& constraints,
                                                  std::shared_ptr<const codec::CodecSelector> selector) {
  return selectAndOpen(
      driver::FilterAnd(driver::FilterVideoRecorder(),
                        driver::FilterNot(driver::FilterDeviceType(std::string(driver::kDeviceTypeScreen)))),
      constraints, std::move(selector));
}

Result<std::shared_ptr<track::Track>> selectAudio(const MediaTrackConstraints& constraints,
                                                  std::shared_ptr<const codec::CodecSelector> selector) {
  return selectAndOpen(driver::FilterAudioRecorder(), constraints, std::move(selector));
}

}  // namespace

Result<std::shared_ptr<MediaStream>> GetDisplayMedia(const MediaStreamConstraints& constraints) {
  std::vector<std::shared_ptr<track::Track>> tracks;
  if (constraints.Video) {
    MediaTrackConstraints video;
    constraints.Video(video);
    video.cursorCapturePolicy = constraints.CursorCapturePolicy;
    video.onCursorState = constraints.OnCursorState;
    video.onCursorFrame = constraints.OnCursorFrame;
    std::lock_guard lock(SelectionMu());
    Result<std::shared_ptr<track::Track>> t = selectScreen(video, constraints.Codec);
    if (!t) return std::move(t).error();
    tracks.push_back(*std::move(t));
  }
  return NewMediaStream(tracks);
}

Result<std::shared_ptr<MediaStream>> GetUserMedia(const MediaStreamConstraints& constraints) {
  std::vector<std::shared_ptr<track::Track>> tracks;
  std::lock_guard lock(SelectionMu());
  if (constraints.Video) {
    MediaTrackConstraints video;
    constraints.Video(video);
    Result<std::shared_ptr<track::Track>> t = selectVideo(video, constraints.Codec);
    if (!t) return std::move(t).error();
    tracks.push_back(*std::move(t));
  }
  if (constraints.Audio) {
    MediaTrackConstraints audio;
    constraints.Audio(audio);
    Result<std::shared_ptr<track::Track>> t = selectAudio(audio, constraints.Codec);
    if (!t) {
      for (const std::shared_ptr<track::Track>& opened : tracks) (void)opened->Close();
      return std::move(t).error();
    }
    tracks.push_back(*std::move(t));
  }
  return NewMediaStream(tracks);
}

std::vector<MediaDeviceInfo> EnumerateDevices() {
  std::vector<MediaDeviceInfo> out;
  for (const std::shared_ptr<driver::Driver>& d : driver::GetManager().Query(driver::FilterAnd())) {
    track::MediaDeviceType kind;
    if (dynamic_cast<const driver::VideoRecorder*>(d.get()) != nullptr) {
      kind = track::MediaDeviceType::VideoInput;
    } else if (dynamic_cast<const driver::AudioRecorder*>(d.get()) != nullptr) {
      kind = track::MediaDeviceType::AudioInput;
    } else {
      continue;
    }
    const driver::Info info = d->Info();
    out.push_back({d->ID(), kind, info.Label, info.DeviceType, info.Bounds});
  }
  return out;
}

}  // namespace lumora::mediadevices
