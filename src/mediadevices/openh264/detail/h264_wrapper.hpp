#pragma once

// The small wrapper around the OpenH264 encoder, with a C interface: plain
// records, result codes, no exceptions and no global state. Private to the
// openh264 component (it includes the library's headers).
//
// Result codes set by the wrapper itself: 1 (bad argument or frame), 3
// (memory exhausted), 5 (the encoder's output description is inconsistent or
// too large). Every other non-zero code is OpenH264's own.

#include <wels/codec_api.h>

extern "C" {

typedef struct EncoderOptions {
  int width;
  int height;
  int target_bitrate;  // bits per second
  float max_fps;
  EUsageType usage_type;
  RC_MODES rc_mode;
  bool enable_frame_skip;
  unsigned int max_nal_size;
  unsigned int intra_period;
  int multiple_thread_idc;
  unsigned int slice_num;
  SliceModeEnum slice_mode;
  unsigned int slice_size_constraint;
} EncoderOptions;

typedef struct Encoder {
  SEncParamExt params;  // as last accepted by OpenH264
  ISVCEncoder* engine;
  unsigned char* buff;
  int buff_size;
  int force_key_frame;  // 1: the next frame starts with an IDR frame
} Encoder;

typedef struct Frame {
  void* y;
  void* u;
  void* v;
  int ystride;
  int cstride;
  int height;
  int width;
} Frame;

typedef struct Slice {
  unsigned char* data;
  int data_len;
} Slice;

inline constexpr int kWrapperBadArgument = 1;
inline constexpr int kWrapperOutOfMemory = 3;
inline constexpr int kWrapperBadOutput = 5;

// A new encoder for pictures of the options' size, or null with the reason
// in *code. Null `code`: nothing is done.
Encoder* enc_new(EncoderOptions opts, int* code);
// Encodes one I420 picture. The bytes returned stay owned by the encoder (in
// OpenH264's own buffer, or copied into `buff` when its layers lie apart)
// and are overwritten by the next call; an empty slice with code 0 is a
// frame the rate control skipped.
Slice enc_encode(Encoder* e, Frame f, int* code);
// Changes the target (and maximum) bit rate of a running encoder.
int enc_set_bitrate(Encoder* e, int bitrate);
// Frees the encoder; *code gets the result of uninitialising it.
void enc_free(Encoder* e, int* code);

}  // extern "C"
