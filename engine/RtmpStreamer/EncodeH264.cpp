// H.264 encoder over libx264; see EncodeH264.h for which threads call what.
#include "engine/RtmpStreamer/EncodeH264.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <libyuv/convert.h>

#include <cstdint>

#include "engine/LogWriter.h"

namespace {

// One libx264 context runs sliced threads (the "zerolatency" tuning), so frames leave without
// frame-thread delay; 8 lets wide pictures use the cores a desktop has.
constexpr int kCodecThreads = 8;
// Engine times are milliseconds throughout the output chain.
constexpr AVRational kMillisecondTimeBase = {1, 1000};
// qmin sits this far below the configured qmax.
constexpr int kQuantizerSpan = 5;
// x264's quantisers run from 0 to 51; a qmax of 6 leaves qmin at least 1. A qmax of 0 (an
// account's "quality" of 0) would code every picture losslessly, twenty times the bit rate asked.
constexpr int kMinHighQuantizer = 6;
constexpr int kMaxHighQuantizer = 51;
constexpr int kBytesPerPixel = 3;

}  // namespace

EncodeH264::EncodeH264(int width, int height, int fps, int bitrate, int gop)
    : width_(width),
      height_(height),
      frameRate_(fps),
      bitrate_(bitrate),
      secondBitrate_(bitrate),
      gop_(gop) {}

void EncodeH264::SetVideoBitrate(int bitrate) {
  std::lock_guard lock(lock_);
  secondBitrate_ = bitrate;
}

void EncodeH264::SetFrameRate(int fps) {
  std::lock_guard lock(lock_);
  frameRate_ = fps;
}

void EncodeH264::SetGop(int gop) {
  std::lock_guard lock(lock_);
  gop_ = gop;
}

void EncodeH264::SetMaxBFrames(int frames) {
  std::lock_guard lock(lock_);
  maxBFrames_ = frames;
}

void EncodeH264::SetMinQuantizer(int q) {
  std::lock_guard lock(lock_);
  lowQuantizer_ = q;
}

void EncodeH264::SetMaxQuantizer(int q) {
  std::lock_guard lock(lock_);
  if (q < kMinHighQuantizer || q > kMaxHighQuantizer) {
    SC_LOG_DEBUG("EncodeH264::SetMaxQuantizer", "quantiser %d outside %d..%d, keeping %d", q,
                 kMinHighQuantizer, kMaxHighQuantizer, highQuantizer_);
    return;
  }
  highQuantizer_ = q;
}

int EncodeH264::OpenLocked() {
  static constexpr const char* kMethod = "EncodeH264::InitEncode";
  // Prefer libx264 by name: other H.264 encoders (hardware ones) may be registered too, and the
  // options below are libx264's.
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (codec == nullptr) {
    SC_LOG_DEBUG(kMethod, "avcodec not found!");
    return -1;
  }
  AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (ctx == nullptr) {
    SC_LOG_DEBUG(kMethod, "avcodec alloc context failed!");
    return -1;
  }

  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // FLV carries the header once, not in-band
  ctx->codec_id = codec->id;
  ctx->width = width_;
  ctx->height = height_;
  ctx->framerate = {frameRate_, 1};
  ctx->gop_size = gop_;
  ctx->keyint_min = gop_;
  ctx->mb_decision = FF_MB_DECISION_BITS;
  ctx->qcompress = 0.6f;
  ctx->qmin = highQuantizer_ - kQuantizerSpan;
  ctx->qmax = highQuantizer_;
  ctx->max_qdiff = 1;
  ctx->time_base = kMillisecondTimeBase;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->thread_count = kCodecThreads;
  // The level is left to x264: it derives it from size and frame rate, whereas a fixed one would
  // be claimed by pictures (960x540 and up) that break it.
  ctx->refs = 1;
  ctx->max_b_frames = maxBFrames_;
  ctx->bit_rate = bitrate_;
  ctx->rc_max_rate = bitrate_;
  ctx->rc_min_rate = bitrate_;
  ctx->rc_buffer_size = bitrate_;
  ctx->bit_rate_tolerance = bitrate_;
  ctx->rc_initial_buffer_occupancy = static_cast<int>(int64_t{ctx->rc_buffer_size} * 3 / 4);

  // libx264's own options. Motion search, B-frame strategy and chroma offset are private options
  // of the wrapper now; "cbr" and "pass" are no options of it and stay unconsumed, harmlessly
  // (turning "pass" into a two-pass flag would make x264 look for a statistics file).
  AvDictionary options;
  const int64_t rate = bitrate_;
  av_dict_set_int(options.Out(), "b", rate, 0);
  av_dict_set_int(options.Out(), "minrate", rate, 0);
  av_dict_set_int(options.Out(), "maxrate", rate * 5 / 4, 0);
  av_dict_set_int(options.Out(), "bufsize", rate * 4, 0);
  av_dict_set_int(options.Out(), "cbr", 1, 0);
  av_dict_set(options.Out(), "pass", "2", 0);
  av_dict_set(options.Out(), "sc_threshold", "0", 0);  // key frames only at the GOP distance
  // and where one is asked for, as an IDR picture: a decoder can start there.
  av_dict_set(options.Out(), "forced-idr", "1", 0);
  av_dict_set(options.Out(), "preset", "veryfast", 0);
  av_dict_set(options.Out(), "rc_lookahead", nullptr, 0);
  av_dict_set(options.Out(), "tune", "zerolatency", 0);
  av_dict_set(options.Out(), "profile", "baseline", 0);
  av_dict_set(options.Out(), "motion-est", "hex", 0);
  av_dict_set_int(options.Out(), "b_strategy", 2, 0);
  av_dict_set_int(options.Out(), "chromaoffset", 2, 0);

  int error = avcodec_open2(ctx.get(), codec, options.Out());
  if (error < 0) {
    SC_LOG_DEBUG(kMethod, "avcodec open failed! info: %s", AvErrorText(error).c_str());
    return -1;
  }

  AvFramePtr frame(av_frame_alloc());
  if (frame == nullptr) {
    SC_LOG_DEBUG(kMethod, "input av_frame_get_buffer:%s", AvErrorText(AVERROR(ENOMEM)).c_str());
    return -1;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = ctx->width;
  frame->height = ctx->height;
  error = av_frame_get_buffer(frame.get(), 32);
  if (error < 0) {
    SC_LOG_DEBUG(kMethod, "input av_frame_get_buffer:%s", AvErrorText(error).c_str());
    return -1;
  }

  inputFrame_ = std::move(frame);
  AdoptContextLocked(std::move(ctx));
  return 0;
}

int EncodeH264::EncodeFrame(EncodeBuffer** pitem) {
  static constexpr const char* kMethod = "EncodeH264::EncodeFrame";
  std::lock_guard lock(lock_);
  // The scaler reads exactly one picture of the encoder's size.
  EncodeBuffer* item = AcceptLocked(pitem, int64_t{width_} * height_ * kBytesPerPixel, kMethod);
  if (item == nullptr) return 0;

  // libyuv's name for bytes in blue, green, red order is RGB24. BT.601 studio range, as x264
  // expects by default, with each chroma sample the mean of its 2 x 2 pixels.
  const int error =
      libyuv::RGB24ToI420(item->data, width_ * kBytesPerPixel, inputFrame_->data[0],
                          inputFrame_->linesize[0], inputFrame_->data[1], inputFrame_->linesize[1],
                          inputFrame_->data[2], inputFrame_->linesize[2], width_, height_);
  if (error != 0) {
    SC_LOG_DEBUG(kMethod, "picture conversion failed: %d", error);
    return -1;
  }
  inputFrame_->pts = item->pts;
  inputFrame_->pict_type =
      keyFrameRequested_.exchange(false) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

  int sendError = 0, receiveError = 0;
  int size = SendAndReceiveLocked(item, &sendError, &receiveError);
  if (sendError < 0) SC_LOG_DEBUG(kMethod, "avcodec video send frame failed");
  if (receiveError < 0) {
    SC_LOG_DEBUG(kMethod, "avcodec video recieve packet failed:%s",
                 AvErrorText(receiveError).c_str());
  }
  return size;
}
