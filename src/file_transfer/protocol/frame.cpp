#include "file_transfer/protocol/frame.hpp"

namespace lumora::file_transfer::protocol {
namespace {

void PutBigEndian(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint64_t GetBigEndian(std::string_view bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

bool PayloadSizeValid(FrameType type, std::size_t size) {
  switch (type) {
    case FrameType::kStart:
    case FrameType::kChunk:
      return size <= kMaxFramePayload;
    case FrameType::kEnd:
      return size == 0 || size == kEndHashSize;
    case FrameType::kAbort:
      return size == 0;
  }
  return false;
}

}  // namespace

std::string EncodeFrame(FrameType type, std::uint64_t transferId, std::int64_t offset,
                        std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  out.push_back(static_cast<char>(type));
  PutBigEndian(out, transferId);
  PutBigEndian(out, static_cast<std::uint64_t>(offset));
  out.append(payload);
  return out;
}

DecodedFrame DecodeFrame(std::string_view bytes) {
  DecodedFrame out;
  if (bytes.size() < kFrameHeaderSize) {
    out.status = Fail(std::string(kErrFrameTooSmall));
    return out;
  }
  const auto type = static_cast<unsigned char>(bytes[0]);
  const std::uint64_t id = GetBigEndian(bytes, 1);
  const std::uint64_t offset = GetBigEndian(bytes, 9);
  if (type > static_cast<unsigned char>(FrameType::kAbort) || id == 0 || (offset >> 63) != 0) {
    out.status = Fail(std::string(kErrInvalidFrameHeader));
    return out;
  }
  Frame f;
  f.Type = static_cast<FrameType>(type);
  f.TransferID = id;
  f.Offset = static_cast<std::int64_t>(offset);
  f.Payload = bytes.substr(kFrameHeaderSize);
  out.frame = f;
  if (!PayloadSizeValid(f.Type, f.Payload.size()))
    out.status = Fail(std::string(kErrInvalidFramePayloadSize));
  return out;
}

}  // namespace lumora::file_transfer::protocol
