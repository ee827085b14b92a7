#pragma once

#include <cstdint>
#include <memory>

#include "foundation/clock/clock.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/frames/video_reader.hpp"
#include "remote_desktop/quality/profile.hpp"

// The frame transforms of the remote desktop, in front of a screen track's
// broadcaster: capture reader -> recovery guard -> pacer -> scaler ->
// quantiser -> broadcaster -> encoders. Each transform belongs to one chain
// and is read by that chain's one task.
namespace lumora::remote_desktop::transforms {

using mediadevices::frames::video::Reader;
using mediadevices::frames::video::TransformFunc;

// How long the recovery guard waits before it hands out a placeholder.
inline constexpr std::chrono::milliseconds kRecoveryRetryDelay{250};

// The colour of the placeholder frame.
inline constexpr std::uint8_t kPlaceholderLevel = 18;

// An opaque RGBA image of width x height, every pixel (18, 18, 18, 255).
std::shared_ptr<mediadevices::frames::RGBA> remoteDesktopPlaceholderFrame(int width, int height);

// Keeps the encoder fed while capture fails: a frame read without error
// passes; the end-of-stream error passes unchanged; any other error, or no
// frame, gives the placeholder of width x height after 250 ms, with no error.
// The first failure logs "Remote desktop capture temporarily unavailable"
// with the error (or "Remote desktop capture temporarily returned an empty
// frame"), the first frame after it "Remote desktop capture resumed".
// Its waits follow `clock` (required).
TransformFunc videoCaptureRecoveryGuard(int width, int height,
                                        std::shared_ptr<foundation::clock::Clock> clock);

// At most `fps` frames a second: each read waits until one interval (10^9 /
// fps ns, truncated) has passed since the start of the last read; a source
// slower than that is not made up for by a burst. None for fps <= 0. The
// intervals follow `clock` (required).
TransformFunc videoFramePacer(float fps, std::shared_ptr<foundation::clock::Clock> clock);

// Scales every frame that is not width x height to an RGBA image of
// (0,0)-(width,height), nearest neighbour, and releases the source frame.
// The scaled frames share one destination array, reused from frame to
// frame: a frame is valid until the next read. Frames of the right size,
// failed reads and empty frames pass unchanged. None for a width or height
// below 1.
TransformFunc videoScaleToRGBA(int width, int height);

// Keeps only the top 8 - shift bits of the colour of every frame, in place
// (quantizeImage). None for shift 0.
TransformFunc videoColorQuantize(std::uint8_t shift);

// ANDs the colour bytes with 0xFF << min(shift, 7): red, green and blue of
// RGBA and NRGBA images (alpha kept), the Cb and Cr planes of YCbCr images
// (Y kept). Other kinds are left as they are.
void quantizeImage(mediadevices::frames::Image& img, std::uint8_t shift);

// The profile's transforms for a screen of width x height, merged in this
// order: the pacer when the profile has a frame rate, the scaler to the
// profile's target size when that is positive and not the screen's size,
// the quantiser when the profile has a colour shift. With none of them the
// reader passes unchanged. The pacer follows `clock` (required).
TransformFunc videoRemoteDesktopStableQuality(const quality::remoteDesktopQualityProfile& profile, int width,
                                              int height, std::shared_ptr<foundation::clock::Clock> clock);

// True when the profile's transforms for a screen of width x height hand
// every captured pixel to the encoder unchanged (no scaler, no quantiser):
// the capture may then deliver I420 itself.
bool remoteDesktopTransformsKeepPixels(const quality::remoteDesktopQualityProfile& profile, int width,
                                       int height);

}  // namespace lumora::remote_desktop::transforms
