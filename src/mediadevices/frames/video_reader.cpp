#include "mediadevices/frames/video_reader.hpp"

namespace lumora::mediadevices::frames::video {

TransformFunc Merge(std::vector<TransformFunc> transforms) {
  std::erase_if(transforms, [](const TransformFunc& t) { return !t; });
  return [transforms = std::move(transforms)](std::shared_ptr<Reader> r) {
    for (const TransformFunc& t : transforms) r = t(std::move(r));
    return r;
  };
}

}  // namespace lumora::mediadevices::frames::video
