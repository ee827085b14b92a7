#pragma once

#include <memory>
#include <optional>

#include "foundation/base/result.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/frames/io_broadcaster.hpp"
#include "mediadevices/frames/video_reader.hpp"

namespace lumora::mediadevices::frames::video {

namespace detail {
// The copy of the latest source frame that copying readers copy from.
struct SourceSnapshot;
}  // namespace detail

struct BroadcasterConfig {
  // The ring's configuration; none means all defaults.
  std::optional<io::BroadcasterConfig> Core;
};

// Fans one video source out to many readers through the io broadcaster's
// ring: the source is read once per frame, by the first reader to ask for
// it. See io::Broadcaster for the rules of the ring.
class Broadcaster {
 public:
  // An empty source leaves the broadcaster without one (reads then fail with
  // io::kErrNoSource) until ReplaceSource gives it one.
  explicit Broadcaster(std::shared_ptr<Reader> source, const BroadcasterConfig& config = {});

  // A reader over the ring. With `copyFrame` false every reader receives the
  // image object the source produced, shared and read-only; with `copyFrame`
  // true the reader returns its own copy of each frame, valid until its next
  // Read. The release function it returns does nothing.
  //
  // Once a copying reader exists, the reader that reads the source also
  // copies each frame into one snapshot before publishing it, and copying
  // readers copy from that snapshot under a lock: a source that reuses its
  // image for the next frame can then not overwrite a frame while a reader
  // copies it, so every copy is one whole frame (the latest one published
  // when a reader lags behind).
  std::shared_ptr<Reader> NewReader(bool copyFrame) const;

  // Makes `source` the source of every later source read; a read already
  // under way finishes on the old source. An empty source is refused with
  // io::kErrNilSource and the old source kept.
  Status ReplaceSource(std::shared_ptr<Reader> source);

  // A reader bound to the source current now (a later ReplaceSource does not
  // change it) that reads it directly, bypassing the ring, and returns a
  // release function that does nothing. Empty when there is no source.
  std::shared_ptr<Reader> Source() const;

 private:
  // Declared before the ring, whose source wrapper uses it.
  std::shared_ptr<detail::SourceSnapshot> snapshot_;
  io::Broadcaster<ImagePtr> ioBroadcaster;
};

std::shared_ptr<Broadcaster> NewBroadcaster(std::shared_ptr<Reader> source,
                                            const BroadcasterConfig& config = {});

}  // namespace lumora::mediadevices::frames::video
