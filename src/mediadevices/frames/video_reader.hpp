#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/base/result.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/frames/release.hpp"

// The video reader contract through which every frame travels (capture
// driver, transforms, encoder), and reader transforms.
namespace lumora::mediadevices::frames::video {

// What one Read gives: the image, the function the consumer calls once it no
// longer uses the image, and the error. A reader may give an image together
// with an error.
struct ReadResult {
  ImagePtr img;
  ReleaseFunc release;
  Status err;
};

// A source of frames. One reader is used by one task at a time unless it
// says otherwise.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read() = 0;
};

// A plain function usable as a Reader.
class ReaderFunc final : public Reader {
 public:
  // `fn` must not be empty.
  explicit ReaderFunc(std::function<ReadResult()> fn) : fn_(std::move(fn)) {}
  ReadResult Read() override { return fn_(); }

 private:
  std::function<ReadResult()> fn_;
};

// A function that takes a reader and returns a new reader that reads through
// it (pacing, scaling, colour change, conversion).
using TransformFunc = std::function<std::shared_ptr<Reader>(std::shared_ptr<Reader>)>;

// The composition of the transforms in list order (the first is applied to
// the source first); empty entries are skipped; no transforms gives the
// identity.
TransformFunc Merge(std::vector<TransformFunc> transforms);

}  // namespace lumora::mediadevices::frames::video
