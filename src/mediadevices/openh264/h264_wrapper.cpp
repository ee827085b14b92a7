#include "mediadevices/openh264/detail/h264_wrapper.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {

namespace {

void DestroyEngine(ISVCEncoder* engine, bool initialised) {
  if (initialised) engine->Uninitialize();
  WelsDestroySVCEncoder(engine);
}

}  // namespace

Encoder* enc_new(EncoderOptions opts, int* code) {
  if (code == nullptr) return nullptr;
  *code = 0;
  if (opts.width < 1 || opts.height < 1 || INT_MAX / opts.width < opts.height) {
    *code = kWrapperBadArgument;
    return nullptr;
  }

  ISVCEncoder* engine = nullptr;
  int rv = WelsCreateSVCEncoder(&engine);
  if (rv != 0 || engine == nullptr) {
    *code = rv != 0 ? rv : kWrapperOutOfMemory;
    return nullptr;
  }

  SEncParamExt params;
  std::memset(&params, 0, sizeof(params));
  rv = engine->GetDefaultParams(&params);
  if (rv != 0) {
    DestroyEngine(engine, false);
    *code = rv;
    return nullptr;
  }
  params.iUsageType = opts.usage_type;
  params.iPicWidth = opts.width;
  params.iPicHeight = opts.height;
  params.iTargetBitrate = opts.target_bitrate;
  params.iMaxBitrate = opts.target_bitrate;
  params.iRCMode = opts.rc_mode;
  params.fMaxFrameRate = opts.max_fps;
  params.bEnableFrameSkip = opts.enable_frame_skip;
  params.uiMaxNalSize = opts.max_nal_size;
  params.uiIntraPeriod = opts.intra_period;
  params.iMultipleThreadIdc = static_cast<unsigned short>(opts.multiple_thread_idc);
  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.iVideoWidth = opts.width;
  layer.iVideoHeight = opts.height;
  layer.fFrameRate = opts.max_fps;
  layer.iSpatialBitrate = opts.target_bitrate;
  layer.iMaxSpatialBitrate = opts.target_bitrate;
  layer.sSliceArgument.uiSliceMode = opts.slice_mode;
  layer.sSliceArgument.uiSliceNum = opts.slice_num;
  layer.sSliceArgument.uiSliceSizeConstraint = opts.slice_size_constraint;

  rv = engine->InitializeExt(&params);
  if (rv != 0) {
    DestroyEngine(engine, false);
    *code = rv;
    return nullptr;
  }

  auto* e = static_cast<Encoder*>(std::calloc(1, sizeof(Encoder)));
  if (e == nullptr) {
    DestroyEngine(engine, true);
    *code = kWrapperOutOfMemory;
    return nullptr;
  }
  e->params = params;
  e->engine = engine;
  const int size = opts.width * opts.height;
  e->buff = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
  if (e->buff == nullptr) {
    DestroyEngine(engine, true);
    std::free(e);
    *code = kWrapperOutOfMemory;
    return nullptr;
  }
  e->buff_size = size;
  e->force_key_frame = 0;
  return e;
}

Slice enc_encode(Encoder* e, Frame f, int* code) {
  Slice result = {nullptr, 0};
  if (code == nullptr) return result;
  *code = 0;
  if (e == nullptr || e->engine == nullptr || f.y == nullptr || f.u == nullptr || f.v == nullptr ||
      f.width != e->params.iPicWidth || f.height != e->params.iPicHeight || f.ystride < f.width ||
      f.cstride < f.width / 2 + f.width % 2) {
    *code = kWrapperBadArgument;
    return result;
  }

  if (e->force_key_frame == 1) {
    const int rv = e->engine->ForceIntraFrame(true, -1);
    e->force_key_frame = 0;
    if (rv != 0) {
      *code = rv;
      return result;
    }
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof(pic));
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = f.ystride;
  pic.iStride[1] = f.cstride;
  pic.iStride[2] = f.cstride;
  pic.pData[0] = static_cast<unsigned char*>(f.y);
  pic.pData[1] = static_cast<unsigned char*>(f.u);
  pic.pData[2] = static_cast<unsigned char*>(f.v);
  pic.iPicWidth = f.width;
  pic.iPicHeight = f.height;
  pic.uiTimeStamp = 0;

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  const int rv = e->engine->EncodeFrame(&pic, &info);
  if (rv != 0) {
    *code = rv;
    return result;
  }

  if (info.iLayerNum < 0 || info.iLayerNum > MAX_LAYER_NUM_OF_FRAME) {
    *code = kWrapperBadOutput;
    return result;
  }
  long long total = 0;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    if (layer.iNalCount < 0 || layer.iNalCount > MAX_NAL_UNITS_IN_LAYER ||
        (layer.iNalCount > 0 && layer.pNalLengthInByte == nullptr)) {
      *code = kWrapperBadOutput;
      return result;
    }
    long long size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      if (layer.pNalLengthInByte[n] < 0) {
        *code = kWrapperBadOutput;
        return result;
      }
      size += layer.pNalLengthInByte[n];
      if (size > INT_MAX) {
        *code = kWrapperBadOutput;
        return result;
      }
    }
    if (size > 0 && layer.pBsBuf == nullptr) {
      *code = kWrapperBadOutput;
      return result;
    }
    total += size;
    if (total > INT_MAX) {
      *code = kWrapperBadOutput;
      return result;
    }
  }
  if (total == 0) return result;

  // OpenH264 writes the layers one after the other into its own buffer,
  // which stays valid until the next call: such layers are handed out where
  // they are, without a copy.
  unsigned char* contiguous = nullptr;
  unsigned char* end = nullptr;
  bool one_run = true;
  for (int i = 0; i < info.iLayerNum && one_run; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    int size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
    if (size == 0) continue;
    if (contiguous == nullptr) {
      contiguous = layer.pBsBuf;
    } else if (layer.pBsBuf != end) {
      one_run = false;
    }
    end = layer.pBsBuf + size;
  }
  if (one_run && contiguous != nullptr) {
    result.data = contiguous;
    result.data_len = static_cast<int>(total);
    return result;
  }

  if (e->buff_size < total) {
    auto* grown = static_cast<unsigned char*>(std::realloc(e->buff, static_cast<std::size_t>(total)));
    if (grown == nullptr) {
      *code = kWrapperOutOfMemory;
      return result;
    }
    e->buff = grown;
    e->buff_size = static_cast<int>(total);
  }

  int offset = 0;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    int size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
    if (size > 0) std::memcpy(e->buff + offset, layer.pBsBuf, static_cast<std::size_t>(size));
    offset += size;
  }
  result.data = e->buff;
  result.data_len = static_cast<int>(total);
  return result;
}

int enc_set_bitrate(Encoder* e, int bitrate) {
  if (e == nullptr || e->engine == nullptr || bitrate < 1) return kWrapperBadArgument;
  SEncParamExt params;
  std::memset(&params, 0, sizeof(params));
  int rv = e->engine->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params);
  if (rv != 0) return rv;
  params.iTargetBitrate = bitrate;
  params.iMaxBitrate = bitrate;
  params.sSpatialLayers[0].iSpatialBitrate = bitrate;
  params.sSpatialLayers[0].iMaxSpatialBitrate = bitrate;
  rv = e->engine->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params);
  if (rv == 0) e->params = params;
  return rv;
}

void enc_free(Encoder* e, int* code) {
  if (code == nullptr) return;
  *code = 0;
  if (e == nullptr) return;
  if (e->engine != nullptr) {
    *code = e->engine->Uninitialize();
    WelsDestroySVCEncoder(e->engine);
  }
  std::free(e->buff);
  std::free(e);
}

}  // extern "C"
