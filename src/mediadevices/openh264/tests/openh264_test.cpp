#include "mediadevices/openh264/openh264.hpp"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "mediadevices/frames/ycbcr.hpp"
#include "mediadevices/openh264/detail/h264_wrapper.hpp"
#include "mediadevices/rtp/h264_payloader.hpp"

namespace lumora::mediadevices::openh264 {
namespace {

constexpr int kW = 64;
constexpr int kH = 48;

// An RGBA source whose picture moves every frame.
std::shared_ptr<frames::video::Reader> MovingSource(int w = kW, int h = kH) {
  auto n = std::make_shared<int>(0);
  return std::make_shared<frames::video::ReaderFunc>([n, w, h] {
    auto img = frames::NewRGBA(frames::Rect(0, 0, w, h));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = img->Pix.data() + img->PixOffset(x, y);
        p[0] = static_cast<std::uint8_t>(x * 4 + *n * 7);
        p[1] = static_cast<std::uint8_t>(y * 5 + *n * 3);
        p[2] = static_cast<std::uint8_t>((x ^ y) + *n);
        p[3] = 255;
      }
    }
    ++*n;
    return frames::video::ReadResult{img, {}, Ok()};
  });
}

// A source giving one fixed image.
std::shared_ptr<frames::video::Reader> FixedSource(frames::ImagePtr img) {
  return std::make_shared<frames::video::ReaderFunc>([img] {
    return frames::video::ReadResult{img, {}, Ok()};
  });
}

prop::Media Size(int w, int h) {
  prop::Media m;
  m.Width = w;
  m.Height = h;
  m.FrameRate = 30;
  return m;
}

std::shared_ptr<encoder> MakeEncoder(std::shared_ptr<frames::video::Reader> r, int w = kW, int h = kH) {
  Result<std::shared_ptr<encoder>> e = newEncoder(std::move(r), Size(w, h), NewParams());
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

bool HasIdr(const std::vector<std::uint8_t>& frame) {
  for (auto nal : rtp::SplitAnnexB(frame)) {
    if ((nal[0] & 0x1f) == 5) return true;
  }
  return false;
}

// OpenH264's own decoder.
class Decoder {
 public:
  Decoder() {
    EXPECT_EQ(WelsCreateDecoder(&dec_), 0);
    SDecodingParam param;
    std::memset(&param, 0, sizeof(param));
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    EXPECT_EQ(dec_->Initialize(&param), 0);
  }
  ~Decoder() {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
  // Decodes one frame; true with its size when a picture came out.
  bool Decode(const std::vector<std::uint8_t>& frame, int& w, int& h) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    DECODING_STATE st = dec_->DecodeFrameNoDelay(frame.data(), static_cast<int>(frame.size()), planes, &info);
    if (st != dsErrorFree || info.iBufferStatus != 1) return false;
    w = info.UsrData.sSystemBuffer.iWidth;
    h = info.UsrData.sSystemBuffer.iHeight;
    return true;
  }

 private:
  ISVCDecoder* dec_ = nullptr;
};

TEST(Openh264, EncodesWhatTheDecoderDecodes) {
  std::shared_ptr<encoder> e = MakeEncoder(MovingSource());
  ASSERT_TRUE(e);
  Decoder d;
  for (int i = 0; i < 10; ++i) {
    codec::ReadResult r = e->Read();
    ASSERT_TRUE(r.err) << r.err.error().message();
    ASSERT_FALSE(r.data.empty());
    EXPECT_EQ(HasIdr(r.data), i == 0) << "frame " << i;
    int w = 0;
    int h = 0;
    ASSERT_TRUE(d.Decode(r.data, w, h)) << "frame " << i;
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
  }
  EXPECT_TRUE(e->Close());
}

TEST(Openh264, ForceKeyFrameMakesOnlyTheNextFrameAnIdr) {
  std::shared_ptr<encoder> e = MakeEncoder(MovingSource());
  ASSERT_TRUE(e);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(e->Read().err);
  auto* controller = dynamic_cast<codec::KeyFrameController*>(e->Controller().get());
  ASSERT_NE(controller, nullptr);
  ASSERT_TRUE(controller->ForceKeyFrame());
  codec::ReadResult first = e->Read();
  codec::ReadResult second = e->Read();
  ASSERT_TRUE(first.err);
  ASSERT_TRUE(second.err);
  EXPECT_TRUE(HasIdr(first.data));
  EXPECT_FALSE(HasIdr(second.data));
}

TEST(Openh264, SetBitRateAndClose) {
  std::shared_ptr<encoder> e = MakeEncoder(MovingSource());
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Read().err);
  EXPECT_TRUE(e->SetBitRate(250000));
  Status zero = e->SetBitRate(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), kErrInvalidBitrate);
  ASSERT_TRUE(e->Read().err);

  EXPECT_TRUE(e->Close());
  EXPECT_TRUE(e->Close());
  codec::ReadResult after = e->Read();
  ASSERT_FALSE(after.err);
  EXPECT_EQ(after.err.error().message(), kErrEOF);
  for (Status s : {e->SetBitRate(100000), e->ForceKeyFrame()}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(std::errc::broken_pipe)) << s.error().message();
  }
}

TEST(Openh264, WrapperSetBitRateUpdatesTheAcceptedParameters) {
  EncoderOptions o{};
  o.width = kW;
  o.height = kH;
  o.target_bitrate = 100000;
  o.max_fps = 30;
  o.rc_mode = RC_BITRATE_MODE;
  o.intra_period = 30;
  o.slice_num = 1;
  o.slice_mode = SM_SINGLE_SLICE;
  int code = -1;
  Encoder* e = enc_new(o, &code);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(e->buff_size, kW * kH);
  EXPECT_EQ(e->params.iTargetBitrate, 100000);
  EXPECT_EQ(enc_set_bitrate(e, 300000), 0);
  EXPECT_EQ(e->params.iTargetBitrate, 300000);
  EXPECT_EQ(e->params.iMaxBitrate, 300000);
  EXPECT_EQ(e->params.sSpatialLayers[0].iSpatialBitrate, 300000);
  EXPECT_EQ(enc_set_bitrate(e, 0), kWrapperBadArgument);
  EXPECT_EQ(enc_set_bitrate(nullptr, 1000), kWrapperBadArgument);

  // Frames the wrapper refuses before OpenH264 sees them.
  std::vector<std::uint8_t> y(kW * kH), c(kW * kH / 4);
  struct Case {
    const char* what;
    Frame f;
  } cases[] = {
      {"other size", {y.data(), c.data(), c.data(), kW, kW / 2, kH, kW - 2}},
      {"missing plane", {y.data(), nullptr, c.data(), kW, kW / 2, kH, kW}},
      {"short luma stride", {y.data(), c.data(), c.data(), kW - 1, kW / 2, kH, kW}},
      {"short chroma stride", {y.data(), c.data(), c.data(), kW, kW / 2 - 1, kH, kW}},
  };
  for (const Case& k : cases) {
    code = 0;
    Slice s = enc_encode(e, k.f, &code);
    EXPECT_EQ(code, kWrapperBadArgument) << k.what;
    EXPECT_EQ(s.data, nullptr) << k.what;
  }
  code = -1;
  Slice ok = enc_encode(e, {y.data(), c.data(), c.data(), kW, kW / 2, kH, kW}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_GT(ok.data_len, 0);

  enc_free(e, &code);
  EXPECT_EQ(code, 0);
  enc_free(nullptr, &code);
  EXPECT_EQ(code, 0);
  enc_free(nullptr, nullptr);
  EXPECT_EQ(enc_new(o, nullptr), nullptr);
  EXPECT_EQ(enc_encode(nullptr, {}, &code).data, nullptr);
  EXPECT_EQ(code, kWrapperBadArgument);
}

// The wrapper hands out exactly the bytes of OpenH264's layers, in order,
// whether it returns them in place or copied: a second engine set up with
// the parameters the wrapper's accepted, fed the same pictures, is the
// reference (with several slices, each one a NAL unit of its own).
TEST(Openh264, WrapperOutputIsTheEnginesLayersInOrder) {
  for (const unsigned slices : {1u, 3u}) {
    EncoderOptions o{};
    o.width = kW;
    o.height = kH;
    o.target_bitrate = 500000;
    o.max_fps = 30;
    o.rc_mode = RC_BITRATE_MODE;
    o.intra_period = 4;
    o.slice_num = slices;
    o.slice_mode = slices == 1 ? SM_SINGLE_SLICE : SM_FIXEDSLCNUM_SLICE;
    o.multiple_thread_idc = 1;
    int code = -1;
    Encoder* e = enc_new(o, &code);
    ASSERT_NE(e, nullptr) << slices;
    ISVCEncoder* ref = nullptr;
    ASSERT_EQ(WelsCreateSVCEncoder(&ref), 0);
    SEncParamExt params = e->params;
    ASSERT_EQ(ref->InitializeExt(&params), 0);
    std::vector<std::uint8_t> y(kW * kH), cb(kW * kH / 4), cr(kW * kH / 4);
    for (int n = 0; n < 8; ++n) {
      for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i * 7 + n * 13);
      for (std::size_t i = 0; i < cb.size(); ++i) {
        cb[i] = static_cast<std::uint8_t>(i + n * 5);
        cr[i] = static_cast<std::uint8_t>(255 - i - n * 3);
      }
      Slice got = enc_encode(e, {y.data(), cb.data(), cr.data(), kW, kW / 2, kH, kW}, &code);
      ASSERT_EQ(code, 0);
      SSourcePicture pic;
      std::memset(&pic, 0, sizeof(pic));
      pic.iColorFormat = videoFormatI420;
      pic.iStride[0] = kW;
      pic.iStride[1] = pic.iStride[2] = kW / 2;
      pic.pData[0] = y.data();
      pic.pData[1] = cb.data();
      pic.pData[2] = cr.data();
      pic.iPicWidth = kW;
      pic.iPicHeight = kH;
      SFrameBSInfo info;
      std::memset(&info, 0, sizeof(info));
      ASSERT_EQ(ref->EncodeFrame(&pic, &info), 0);
      std::vector<std::uint8_t> want;
      for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        int size = 0;
        for (int k = 0; k < layer.iNalCount; ++k) size += layer.pNalLengthInByte[k];
        want.insert(want.end(), layer.pBsBuf, layer.pBsBuf + size);
      }
      ASSERT_FALSE(want.empty()) << "slices " << slices << ", frame " << n;
      EXPECT_EQ(std::vector<std::uint8_t>(got.data, got.data + got.data_len), want)
          << "slices " << slices << ", frame " << n;
    }
    ref->Uninitialize();
    WelsDestroySVCEncoder(ref);
    enc_free(e, &code);
  }
}

TEST(Openh264, CreationRefusals) {
  struct Case {
    const char* what;
    bool with_reader;
    int w, h, bitrate;
    std::string want;  // "" for success
  } cases[] = {
      {"no reader", false, kW, kH, 100000, std::string(kErrInvalidInput)},
      {"width 0", true, 0, kH, 100000, std::string(kErrInvalidInput)},
      {"negative height", true, kW, -2, 100000, std::string(kErrInvalidInput)},
      {"negative bit rate", true, kW, kH, -1, std::string(kErrInvalidInput)},
      {"bit rate 0 becomes the default", true, kW, kH, 0, ""},
      {"too large", true, 65536, 65536, 100000, "failed in creating encoder: unknown error (1)"},
  };
  for (const Case& k : cases) {
    Params p = NewParams();
    p.BitRate = k.bitrate;
    Result<std::shared_ptr<encoder>> e =
        newEncoder(k.with_reader ? MovingSource() : nullptr, Size(k.w, k.h), p);
    if (k.want.empty()) {
      EXPECT_TRUE(e) << k.what << ": " << (e ? "" : e.error().message());
    } else {
      ASSERT_FALSE(e) << k.what;
      EXPECT_EQ(e.error().message(), k.want) << k.what;
    }
  }
  EncoderOptions o{};
  o.width = 65536;
  o.height = 65536;
  int code = 0;
  EXPECT_EQ(enc_new(o, &code), nullptr);
  EXPECT_EQ(code, kWrapperBadArgument);
}

TEST(Openh264, FrameLayoutIsChecked) {
  // A frame of another size than the configured one.
  {
    std::shared_ptr<encoder> e = MakeEncoder(MovingSource(kW + 2, kH));
    ASSERT_TRUE(e);
    codec::ReadResult r = e->Read();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error().message(), kErrFrameLayout);
  }
  // An I420 frame whose Cr plane is one byte short.
  {
    auto img = frames::NewYCbCr(frames::Rect(0, 0, kW, kH), frames::YCbCrSubsampleRatio::k420);
    img->Cr = img->Cr.Slice(0, img->Cr.size() - 1);
    std::shared_ptr<encoder> e = MakeEncoder(FixedSource(img));
    ASSERT_TRUE(e);
    codec::ReadResult r = e->Read();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error().message(), kErrFrameLayout);
  }
  // A 17 x 17 frame needs chroma planes of 9 x 9: one byte less is refused,
  // the exact size is encoded.
  for (bool short_plane : {true, false}) {
    auto img = frames::NewYCbCr(frames::Rect(0, 0, 17, 17), frames::YCbCrSubsampleRatio::k420);
    ASSERT_EQ(img->CStride, 9);
    ASSERT_EQ(img->Cb.size(), 81u);
    if (short_plane) img->Cb = img->Cb.Slice(0, 80);
    std::shared_ptr<encoder> e = MakeEncoder(FixedSource(img), 17, 17);
    ASSERT_TRUE(e);
    codec::ReadResult r = e->Read();
    if (short_plane) {
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.err.error().message(), kErrFrameLayout);
    } else {
      EXPECT_TRUE(r.err) << r.err.error().message();
    }
  }
}

TEST(Openh264, ResultTexts) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {{-1, "failed"},           {-2, "invalid param"},    {-3, "out of memory"},
               {-4, "not supported"},    {-5, "unexpected"},       {-6, "need reinit"},
               {1, "unknown error (1)"}, {5, "unknown error (5)"}, {7, "unknown error (7)"}};
  for (const Case& k : cases) EXPECT_EQ(eResult(k.code), k.want) << k.code;
}

TEST(Openh264, RTPCodec) {
  Params p = NewParams();
  codec::RTPCodec c = p.RTPCodec();
  EXPECT_EQ(c.MimeType, "video/H264");
  EXPECT_EQ(c.ClockRate, 90000u);
  EXPECT_EQ(c.Channels, 0);
  EXPECT_EQ(c.SDPFmtpLine, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(c.PayloadType, 125);
  EXPECT_TRUE(c.RTCPFeedback.empty());
  EXPECT_NE(c.Payloader, nullptr);
  EXPECT_EQ(p.BitRate, 100000);
  EXPECT_EQ(p.IntraPeriod, 30u);
  EXPECT_EQ(p.SliceMode, SMSizelimitedSlice);
  EXPECT_EQ(p.SliceSizeConstraint, 12800u);
  EXPECT_TRUE(p.EnableFrameSkip);
}

}  // namespace
}  // namespace lumora::mediadevices::openh264
