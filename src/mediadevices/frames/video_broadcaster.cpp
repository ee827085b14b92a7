#include "mediadevices/frames/video_broadcaster.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "mediadevices/frames/frame_buffer.hpp"

namespace lumora::mediadevices::frames::video {

namespace detail {

struct SourceSnapshot {
  // Set by the first copying reader, never cleared.
  std::atomic<bool> enabled{false};
  std::mutex mu;
  // The latest frame read from the source, once enabled; empty before.
  FrameBuffer frame;  // guarded by mu
};

}  // namespace detail

namespace {

// The video source seen as an io reader: its image is the item. While
// copying readers exist, every frame read is also copied into the
// snapshot, by the reader that read it and before it is published.
class SourceAsItems final : public io::Reader<ImagePtr> {
 public:
  SourceAsItems(std::shared_ptr<video::Reader> video, std::shared_ptr<detail::SourceSnapshot> snapshot)
      : video_(std::move(video)), snapshot_(std::move(snapshot)) {}

  io::ReadResult<ImagePtr> Read() override {
    video::ReadResult r = video_->Read();
    if (r.img != nullptr && snapshot_->enabled.load(std::memory_order_acquire)) {
      std::lock_guard lock(snapshot_->mu);
      snapshot_->frame.StoreCopy(*r.img);
    }
    return {std::move(r.img), std::move(r.release), std::move(r.err)};
  }

  const std::shared_ptr<video::Reader>& video() const { return video_; }

 private:
  std::shared_ptr<video::Reader> video_;
  std::shared_ptr<detail::SourceSnapshot> snapshot_;
};

std::shared_ptr<io::Reader<ImagePtr>> AsItems(std::shared_ptr<Reader> source,
                                              const std::shared_ptr<detail::SourceSnapshot>& snapshot) {
  if (source == nullptr) return nullptr;
  return std::make_shared<SourceAsItems>(std::move(source), snapshot);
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
    : snapshot_(std::make_shared<detail::SourceSnapshot>()),
      ioBroadcaster(AsItems(std::move(source), snapshot_), config.Core.value_or(io::BroadcasterConfig{})) {}

std::shared_ptr<Reader> Broadcaster::NewReader(bool copyFrame) const {
  io::CopyFunc<ImagePtr> copy;
  if (copyFrame) {
    snapshot_->enabled.store(true, std::memory_order_release);
    copy = [frames = std::make_shared<FrameBuffer>(0), snapshot = snapshot_](ImagePtr img) {
      std::lock_guard lock(snapshot->mu);
      // The snapshot is at least as new as the item. Only a frame published
      // before the first copying reader existed has none and is copied as it
      // is.
      ImagePtr latest = snapshot->frame.Load();
      frames->StoreCopy(latest != nullptr ? *latest : *img);
      return frames->Load();
    };
  }
  return std::make_shared<RingFrameReader>(ioBroadcaster.NewReader(std::move(copy)));
}

Status Broadcaster::ReplaceSource(std::shared_ptr<Reader> source) {
  return ioBroadcaster.ReplaceSource(AsItems(std::move(source), snapshot_));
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

}  // namespace lumora::mediadevices::frames::video
