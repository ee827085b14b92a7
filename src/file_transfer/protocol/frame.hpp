#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// The binary frame of the "file" data channel: a 17-byte header (type,
// transfer id, offset; all integers big-endian) followed by the payload.
//
//   offset 0  size 1  type         0 start, 1 chunk, 2 end, 3 abort
//   offset 1  size 8  transfer id  unsigned; 0 is invalid
//   offset 9  size 8  offset       signed; negative is invalid
//   offset 17 size n  payload      start: a JSON FileHeader, at most 65536
//                                  chunk: file bytes, at most 65536
//                                  end:   empty, or the 64 hex digits of the
//                                         SHA-256 of the whole file
//                                  abort: empty
namespace lumora::file_transfer::protocol {

enum class FrameType : std::uint8_t { kStart = 0, kChunk = 1, kEnd = 2, kAbort = 3 };

inline constexpr std::size_t kFrameHeaderSize = 17;
// The largest start or chunk payload a frame may carry when it is decoded.
inline constexpr std::size_t kMaxFramePayload = 65536;
// The largest chunk payload the device tells the browser to send: the
// device takes messages of at most 65536 bytes on a data channel, so a
// chunk must leave room for the header.
inline constexpr std::int64_t kMaxChunkBytes = 65519;
// The chunks of a download.
inline constexpr std::size_t kDownloadChunkBytes = 32768;
// The length of an end frame's SHA-256.
inline constexpr std::size_t kEndHashSize = 64;

inline constexpr std::string_view kErrFrameTooSmall = "frame too small";
inline constexpr std::string_view kErrInvalidFrameHeader = "invalid frame header";
inline constexpr std::string_view kErrInvalidFramePayloadSize = "invalid frame payload size";

// One decoded frame. `Payload` refers to the decoded bytes.
struct Frame {
  FrameType Type = FrameType::kStart;
  std::uint64_t TransferID = 0;
  std::int64_t Offset = 0;
  std::string_view Payload;
};

// The outcome of DecodeFrame: `frame` is present once the header is valid,
// so an invalid payload still tells the receiver which transfer it was for.
struct DecodedFrame {
  std::optional<Frame> frame;
  Status status;
};

// The bytes of one frame: 17 + payload.size() bytes.
std::string EncodeFrame(FrameType type, std::uint64_t transferId, std::int64_t offset,
                        std::string_view payload);

// Checks, in order: fewer than 17 bytes ("frame too small", no frame); type
// above 3, id 0 or a negative offset ("invalid frame header", no frame);
// then the payload rule of the type ("invalid frame payload size", with the
// frame).
DecodedFrame DecodeFrame(std::string_view bytes);

}  // namespace lumora::file_transfer::protocol
