#pragma once

// Capability interfaces a capture reader may implement besides the cursor
// ones; the track and session code asks a reader for them (dynamic_cast)
// and uses only those it has. Both may be called from any task.
namespace lumora::mediadevices::frames::video {

// A capture reader that can hand out its frames as YCbCr 4:2:0 (I420)
// itself, converted straight from its own capture buffer with the pointer
// drawn in, instead of RGBA. Only for consumers that pass the pixels to the
// encoder unchanged: the samples are those the encoder's own conversion of
// the RGBA frame would give. Takes effect from the next read.
class I420FrameSetter {
 public:
  virtual ~I420FrameSetter() = default;
  virtual void SetI420Frames(bool on) = 0;
};

// A capture reader that may wait for the picture to change before it
// captures. RequestFrame makes it capture without a change, as soon as its
// frame rate allows: for a newly bound encoder, a key-frame request, or a
// consumer that is leaving and must not stay blocked in a read.
class FrameRequester {
 public:
  virtual ~FrameRequester() = default;
  virtual void RequestFrame() = 0;
};

}  // namespace lumora::mediadevices::frames::video
