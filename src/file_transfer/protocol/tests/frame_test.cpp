#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "file_transfer/protocol/frame.hpp"

namespace lumora::file_transfer::protocol {
namespace {

// A header as raw bytes: type, id and offset big-endian.
std::string Header(std::uint8_t type, std::uint64_t id, std::uint64_t offset) {
  std::string out(1, static_cast<char>(type));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((id >> shift) & 0xff));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((offset >> shift) & 0xff));
  return out;
}

TEST(Frame, EncodeLaysOutTheHeaderBigEndian) {
  const std::string bytes =
      EncodeFrame(FrameType::kChunk, 0x0102030405060708ULL, 0x1122334455667788LL, "abc");
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(bytes, Header(1, 0x0102030405060708ULL, 0x1122334455667788ULL) + "abc");

  DecodedFrame decoded = DecodeFrame(bytes);
  ASSERT_TRUE(decoded.status);
  ASSERT_TRUE(decoded.frame);
  EXPECT_EQ(decoded.frame->Type, FrameType::kChunk);
  EXPECT_EQ(decoded.frame->TransferID, 0x0102030405060708ULL);
  EXPECT_EQ(decoded.frame->Offset, 0x1122334455667788LL);
  EXPECT_EQ(decoded.frame->Payload, "abc");
  EXPECT_EQ(decoded.frame->Payload.data(), bytes.data() + kFrameHeaderSize)
      << "the payload refers to the input";
}

TEST(Frame, DecodingEdges) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view error;  // empty: valid
    bool keeps_header;
    std::uint64_t id = 0;
  };
  const std::string hash(64, 'a');
  const Case cases[] = {
      {"16 bytes", Header(0, 1, 0).substr(0, 16), kErrFrameTooSmall, false},
      {"empty", "", kErrFrameTooSmall, false},
      {"end of 17 bytes", Header(2, 5, 10), "", true, 5},
      {"end of 18 bytes", Header(2, 5, 10) + "x", kErrInvalidFramePayloadSize, true, 5},
      {"end of 80 bytes", Header(2, 5, 10) + std::string(63, 'a'), kErrInvalidFramePayloadSize, true, 5},
      {"end of 81 bytes", Header(2, 5, 10) + hash, "", true, 5},
      {"end of 82 bytes", Header(2, 5, 10) + hash + "a", kErrInvalidFramePayloadSize, true, 5},
      {"chunk of 65536", Header(1, 7, 0) + std::string(65536, 'z'), "", true, 7},
      {"chunk of 65537", Header(1, 7, 0) + std::string(65537, 'z'), kErrInvalidFramePayloadSize, true, 7},
      {"start of 65536", Header(0, 7, 0) + std::string(65536, ' '), "", true, 7},
      {"start of 65537", Header(0, 7, 0) + std::string(65537, ' '), kErrInvalidFramePayloadSize, true, 7},
      {"empty chunk", Header(1, 7, 3), "", true, 7},
      {"abort", Header(3, 9, 0), "", true, 9},
      {"abort with one byte", Header(3, 9, 0) + "x", kErrInvalidFramePayloadSize, true, 9},
      {"id 0", Header(1, 0, 0) + "x", kErrInvalidFrameHeader, false},
      {"type 4", Header(4, 1, 0), kErrInvalidFrameHeader, false},
      {"type 255", Header(255, 1, 0), kErrInvalidFrameHeader, false},
      {"offset -1", Header(1, 1, ~0ULL) + "x", kErrInvalidFrameHeader, false},
      {"largest offset", Header(1, 1, 0x7fffffffffffffffULL), "", true, 1},
      {"largest id", Header(1, ~0ULL, 0), "", true, ~0ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedFrame decoded = DecodeFrame(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.status);
    } else {
      ASSERT_FALSE(decoded.status);
      EXPECT_EQ(decoded.status.error().message(), c.error);
    }
    ASSERT_EQ(decoded.frame.has_value(), c.keeps_header);
    if (decoded.frame) {
      EXPECT_EQ(decoded.frame->TransferID, c.id);
      EXPECT_EQ(decoded.frame->Payload.size(), c.bytes.size() - kFrameHeaderSize);
    }
  }
}

TEST(Frame, InvalidPayloadStillNamesTheTransfer) {
  const std::string bytes = EncodeFrame(FrameType::kChunk, 42, 100, std::string(65537, 'q'));
  DecodedFrame decoded = DecodeFrame(bytes);
  ASSERT_FALSE(decoded.status);
  EXPECT_EQ(decoded.status.error().message(), kErrInvalidFramePayloadSize);
  ASSERT_TRUE(decoded.frame);
  EXPECT_EQ(decoded.frame->TransferID, 42u);
  EXPECT_EQ(decoded.frame->Offset, 100);
  EXPECT_EQ(decoded.frame->Type, FrameType::kChunk);
}

}  // namespace
}  // namespace lumora::file_transfer::protocol
