#include "mediadevices/openh264/openh264.hpp"

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "mediadevices/conversion/conversion.hpp"
#include "mediadevices/frames/ycbcr.hpp"
#include "mediadevices/openh264/detail/h264_wrapper.hpp"
#include "mediadevices/rtp/h264_payloader.hpp"

namespace lumora::mediadevices::openh264 {

constexpr int kDefaultBitRate = 100000;

std::string eResult(int code) {
  switch (code) {
    case -1:
      return "failed";
    case -2:
      return "invalid param";
    case -3:
      return "out of memory";
    case -4:
      return "not supported";
    case -5:
      return "unexpected";
    case -6:
      return "need reinit";
    default:
      return "unknown error (" + std::to_string(code) + ")";
  }
}

Params NewParams() {
  Params p;
  p.BitRate = kDefaultBitRate;
  p.KeyFrameInterval = 0;
  return p;
}

codec::RTPCodec Params::RTPCodec() {
  codec::RTPCodec c;
  c.MimeType = "video/H264";
  c.ClockRate = 90000;
  c.Channels = 0;
  c.SDPFmtpLine = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  c.PayloadType = 125;
  c.Payloader = std::make_shared<rtp::H264Payloader>();
  c.Latency = std::chrono::nanoseconds(0);
  return c;
}

Result<std::shared_ptr<codec::ReadCloser>> Params::BuildVideoEncoder(
    std::shared_ptr<frames::video::Reader> reader, const prop::Media& property) {
  Result<std::shared_ptr<encoder>> e = newEncoder(std::move(reader), property, *this);
  if (!e) return std::move(e).error();
  return std::shared_ptr<codec::ReadCloser>(*std::move(e));
}

// Reads and encodes are two steps under two locks: a read may wait long
// for a frame (a capture on change waits for the picture to change), and
// key-frame requests, bit-rate changes and Close must not wait with it.
struct encoder::State {
  Encoder* engine = nullptr;  // guarded by mu
  std::shared_ptr<frames::video::Reader> r;
  std::mutex readMu;  // one frame read at a time; taken before mu, never inside it
  std::mutex mu;      // guards engine and closed
  bool closed = false;
};

namespace {

Error ClosedPipe() { return Error::FromErrno(EPIPE); }

// A plane of `width` x `height` samples, `stride` bytes a row, fits in
// `length` bytes.
bool PlaneFits(int width, int height, int stride, std::size_t length) {
  if (width <= 0 || height <= 0 || stride < width) return false;
  if (length < static_cast<std::size_t>(width)) return false;
  return (length - static_cast<std::size_t>(width)) / static_cast<std::size_t>(stride) >=
         static_cast<std::size_t>(height - 1);
}

bool LayoutFits(const frames::YCbCr& img, int width, int height) {
  const int w = img.Rect.Dx();
  const int h = img.Rect.Dy();
  if (w != width || h != height) return false;
  if (!PlaneFits(w, h, img.YStride, img.Y.size())) return false;
  const int cw = w / 2 + w % 2;
  const int ch = h / 2 + h % 2;
  return PlaneFits(cw, ch, img.CStride, img.Cb.size()) && PlaneFits(cw, ch, img.CStride, img.Cr.size());
}

}  // namespace

encoder::encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}

encoder::~encoder() { (void)Close(); }

codec::ReadResult encoder::Read() {
  std::lock_guard read(state_->readMu);
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return {{}, {}, Fail(std::string(kErrEOF))};
  }
  frames::video::ReadResult frame = state_->r->Read();
  // The frame is handed back whatever the outcome, once the bytes are copied.
  struct Releaser {
    frames::ReleaseFunc& f;
    ~Releaser() { f(); }
  } releaser{frame.release};
  std::lock_guard lock(state_->mu);
  if (state_->closed) return {{}, {}, Fail(std::string(kErrEOF))};
  if (!frame.err) return {{}, {}, std::move(frame.err)};
  const auto* img = dynamic_cast<const frames::YCbCr*>(frame.img.get());
  if (img == nullptr) return {{}, {}, Fail(std::string(kErrFrameType))};
  Encoder* e = state_->engine;
  if (e == nullptr) return {{}, {}, Fail(std::string(kErrEOF))};
  if (!LayoutFits(*img, e->params.iPicWidth, e->params.iPicHeight))
    return {{}, {}, Fail(std::string(kErrFrameLayout))};
  // OpenH264 only reads the planes.
  Frame f{const_cast<std::uint8_t*>(img->Y.data()),
          const_cast<std::uint8_t*>(img->Cb.data()),
          const_cast<std::uint8_t*>(img->Cr.data()),
          img->YStride,
          img->CStride,
          img->Rect.Dy(),
          img->Rect.Dx()};
  int code = 0;
  Slice s = enc_encode(e, f, &code);
  if (code != 0) return {{}, {}, Fail("failed in encoding: " + eResult(code))};
  std::vector<std::uint8_t> out;
  if (s.data_len > 0) out.assign(s.data, s.data + s.data_len);
  return {std::move(out), {}, Ok()};
}

Status encoder::ForceKeyFrame() {
  std::lock_guard lock(state_->mu);
  if (state_->closed || state_->engine == nullptr) return ClosedPipe();
  state_->engine->force_key_frame = 1;
  return Ok();
}

Status encoder::SetBitRate(int bitrate) {
  std::lock_guard lock(state_->mu);
  if (state_->closed || state_->engine == nullptr) return ClosedPipe();
  if (bitrate <= 0) return Fail(std::string(kErrInvalidBitrate));
  if (int code = enc_set_bitrate(state_->engine, bitrate); code != 0) return Fail(eResult(code));
  return Ok();
}

std::shared_ptr<codec::EncoderController> encoder::Controller() {
  return std::static_pointer_cast<codec::KeyFrameController>(shared_from_this());
}

Status encoder::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return Ok();
  state_->closed = true;
  int code = 0;
  if (state_->engine != nullptr) enc_free(state_->engine, &code);
  state_->engine = nullptr;
  if (code != 0) return Fail(eResult(code));
  return Ok();
}

Result<std::shared_ptr<encoder>> newEncoder(std::shared_ptr<frames::video::Reader> reader,
                                            const prop::Media& property, Params params) {
  if (!reader || property.Width <= 0 || property.Height <= 0 || params.BitRate < 0)
    return Fail(std::string(kErrInvalidInput));
  if (params.BitRate == 0) params.BitRate = kDefaultBitRate;
  EncoderOptions opts{};
  opts.width = property.Width;
  opts.height = property.Height;
  opts.target_bitrate = params.BitRate;
  opts.max_fps = property.FrameRate;
  opts.usage_type = static_cast<EUsageType>(params.UsageType);
  opts.rc_mode = static_cast<RC_MODES>(params.RCMode);
  opts.enable_frame_skip = params.EnableFrameSkip;
  opts.max_nal_size = params.MaxNalSize;
  opts.intra_period = params.IntraPeriod;
  opts.multiple_thread_idc = params.MultipleThreadIdc;
  opts.slice_num = params.SliceNum;
  opts.slice_mode = static_cast<::SliceModeEnum>(params.SliceMode);
  opts.slice_size_constraint = params.SliceSizeConstraint;
  int code = 0;
  Encoder* engine = enc_new(opts, &code);
  if (code != 0) {
    if (engine != nullptr) {
      int ignored = 0;
      enc_free(engine, &ignored);
    }
    return Fail("failed in creating encoder: " + eResult(code));
  }
  if (engine == nullptr) return Fail(std::string(kErrNoInstance));
  auto state = std::make_unique<encoder::State>();
  state->engine = engine;
  state->r = conversion::ToI420(std::move(reader));
  return std::make_shared<encoder>(std::move(state));
}

}  // namespace lumora::mediadevices::openh264
