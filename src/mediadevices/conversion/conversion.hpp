#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "mediadevices/frames/bytes.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/frames/video_reader.hpp"
#include "mediadevices/frames/ycbcr.hpp"

// Conversions of frames to YCbCr 4:2:0 (I420), which the H.264 encoder
// takes, and to RGBA.
namespace lumora::mediadevices::conversion {

// One process-wide pool of spare byte arrays for I420 chroma planes, shared
// by every ToI420 reader and safe for use by many tasks at once. It starts
// empty; arrays enter it only through the release functions of ToI420, and
// it keeps at most kMaxSpare of them (further ones are dropped).
class ChromaPool {
 public:
  static constexpr std::size_t kMaxSpare = 16;

  static ChromaPool& Shared();

  // The most recently returned array, or an empty one when the pool is empty.
  frames::Bytes Get();
  // Gives an array back for later use; an empty one is ignored.
  void Put(frames::Bytes array);
  // The number of arrays held.
  std::size_t Size();
  // Drops every array held.
  void Clear();

 private:
  ChromaPool();

  std::mutex mu_;
  std::vector<frames::Bytes> spare_;  // guarded by mu_; capacity kMaxSpare, never grows
};

// The transform that yields I420 frames. Its image is one record owned by
// the transform and overwritten by its next Read: the caller uses it, then
// calls the release function, before reading again (a release not called by
// then is done by the next Read). The release function must be called, if
// at all, while the transform exists; calling it more than once does nothing
// more.
//
// RGBA frames are converted to 4:2:0 in one pass; YCbCr 4:4:4 and 4:2:2
// frames have their chroma down-sampled; 4:2:0 frames pass through
// untouched; frames of any other kind go through imageToYCbCr. Chroma planes
// of odd-sized frames are rounded up. The luma plane of converted frames is
// reused from frame to frame and chroma arrays circulate through the
// ChromaPool, so the steady state allocates nothing. The inner reader's
// release function is called with this reader's, or at once when the inner
// read fails.
std::shared_ptr<frames::video::Reader> ToI420(std::shared_ptr<frames::video::Reader> reader);

// Fills `dst` from any image. A YCbCr source is taken as it is: `dst`
// becomes a copy of its record and shares its planes. Any other source
// becomes YCbCr 4:4:4 with both strides equal to the width and the source's
// rectangle; its three planes are laid out again in one array unless each
// is already at least width x height bytes long. Note that `dst`'s planes
// are then written in place, so `dst` must not share planes with another
// image. RGBA pixels are converted with rgbToYCbCrCGO (alpha ignored); any
// other kind through its 16-bit colours with the JFIF conversion. `dst`
// must not be null ("dst can't be nil", a programming error that stops the
// process).
void imageToYCbCr(frames::YCbCr* dst, const frames::Image& src);

// Fills `dst` from any image. An RGBA source: `dst` becomes a copy of its
// record and shares its pixels. Otherwise `dst` gets a new array of 4 x
// width x height bytes unless its own is at least that long (and is then
// written in place, so it must not be shared), a stride of 4 x width and
// the source's rectangle. YCbCr 4:4:4 goes through i444ToRGBACGO; any other
// source through its 16-bit premultiplied colours, high byte of each. `dst`
// must not be null ("dst can't be nil").
void imageToRGBA(frames::RGBA* dst, const frames::Image& src);

// The number of bytes of one chroma plane that i444ToI420 and i422ToI420
// write for `image`.
std::size_t I420ChromaLength444(const frames::YCbCr& image);
std::size_t I420ChromaLength422(const frames::YCbCr& image);

// Down-samples the chroma of a 4:4:4 image: Cb goes to bytes 0 to cLen of
// `dst` and Cr to bytes cLen to 2 x cLen (cLen = I420ChromaLength444), the
// chroma stride becomes half the width rounded up and the ratio 4:2:0. The
// Y plane is unchanged and shared. Fails when `dst` is shorter than 2 x cLen
// or the image's planes do not hold its rectangle.
Result<frames::YCbCr> i444ToI420(const frames::YCbCr& image, const frames::Bytes& dst);

// The same for 4:2:2 (cLen = I420ChromaLength422); the chroma stride stays
// as it is.
Result<frames::YCbCr> i422ToI420(const frames::YCbCr& image, const frames::Bytes& dst);

// The error text of a frame whose subsample ratio ToI420 cannot convert:
// "unsupported pixel format: " and the ratio's name.
inline constexpr std::string_view kErrUnsupportedPixelFormat = "unsupported pixel format: ";
// The error text of a YCbCr image whose planes do not hold its rectangle.
inline constexpr std::string_view kErrInvalidImageLayout = "invalid image layout";
// The error text of a read that gave neither an image nor an error.
inline constexpr std::string_view kErrNoImage = "reader returned no image";

}  // namespace lumora::mediadevices::conversion
