#include "mediadevices/frames/video_broadcaster.hpp"

#include <utility>

#include "mediadevices/frames/frame_buffer.hpp"

namespace lumora::mediadevices::video {
namespace {

// The video source seen as an io reader: its image is the item.
class SourceAsItems final : public io::Reader<ImagePtr> {
 public:
  explicit SourceAsItems(std::shared_ptr<video::Reader> video) : video_(std::move(video)) {}

  io::ReadResult<ImagePtr> Read() override {
    video::ReadResult r = video_->Read();
    return {std::move(r.img), std::move(r.release), std::move(r.err)};
  }

  const std::shared_ptr<video::Reader>& video() const { return video_; }

 private:
  std::shared_ptr<video::Reader> video_;
};

std::shared_ptr<io::Reader<ImagePtr>> AsItems(std::shared_ptr<Reader> source) {
  if (source == nullptr) return nullptr;
  return std::make_shared<SourceAsItems>(std::move(source));
}

// A reader of the ring that hands out images with a release that does
// nothing.
class RingFrameReader final : public Reader {
 public:
  explicit RingFrameReader(std::shared_ptr<io::Reader<ImagePtr>> ring) : ring_(std::move(ring)) {}

  ReadResult Read() override {
    io::ReadResult<ImagePtr> r = ring_->Read();
    return {std::move(r.data), ReleaseFunc(), std::move(r.err)};
  }

 private:
  std::shared_ptr<io::Reader<ImagePtr>> ring_;
};

}  // namespace

Broadcaster::Broadcaster(std::shared_ptr<Reader> source, const BroadcasterConfig& config)
    : ioBroadcaster(AsItems(std::move(source)), config.Core.value_or(io::BroadcasterConfig{})) {}

std::shared_ptr<Reader> Broadcaster::NewReader(bool copyFrame) const {
  io::CopyFunc<ImagePtr> copy;
  if (copyFrame) {
    copy = [frames = std::make_shared<FrameBuffer>(0)](ImagePtr img) {
      frames->StoreCopy(*img);
      return frames->Load();
    };
  }
  return std::make_shared<RingFrameReader>(ioBroadcaster.NewReader(std::move(copy)));
}

Status Broadcaster::ReplaceSource(std::shared_ptr<Reader> source) {
  return ioBroadcaster.ReplaceSource(AsItems(std::move(source)));
}

std::shared_ptr<Reader> Broadcaster::Source() const {
  std::shared_ptr<io::Reader<ImagePtr>> current = ioBroadcaster.Source();
  auto* items = dynamic_cast<SourceAsItems*>(current.get());
  if (items == nullptr) return nullptr;
  return std::make_shared<ReaderFunc>([video = items->video()] {
    ReadResult r = video->Read();
    r.release = ReleaseFunc();
    return r;
  });
}

std::shared_ptr<Broadcaster> NewBroadcaster(std::shared_ptr<Reader> source, const BroadcasterConfig& config) {
  return std::make_shared<Broadcaster>(std::move(source), config);
}

}  // namespace lumora::mediadevices::video
