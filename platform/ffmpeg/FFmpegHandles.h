// Owners for FFmpeg handles, so that every early return releases what was made and nothing is
// freed twice, plus the error text helper. Holds no shared state; usable on any thread.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

struct AvCodecContextCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextCloser>;

struct AvFrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameCloser>;

struct AvPacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketCloser>;

// An output context: closes its file or connection when one is open, then frees the context. An
// I/O context of the caller's own (AVFMT_FLAG_CUSTOM_IO) stays with the caller. Closing a network
// output runs under the context's interrupt callback, so set its deadline first.
struct AvOutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c == nullptr) return;
    if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE) &&
        !(c->flags & AVFMT_FLAG_CUSTOM_IO)) {
      avio_closep(&c->pb);
    }
    avformat_free_context(c);
  }
};
using AvOutputPtr = std::unique_ptr<AVFormatContext, AvOutputCloser>;

// An input context (a file being read): closes the file and frees the context.
struct AvInputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using AvInputPtr = std::unique_ptr<AVFormatContext, AvInputCloser>;

struct SwsContextCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextCloser>;

struct SwrContextCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextCloser>;

// A dictionary handed to an FFmpeg open call: pass Out() where FFmpeg wants AVDictionary**; what
// FFmpeg leaves in it (the unconsumed entries) is freed with the owner.
class AvDictionary {
 public:
  AvDictionary() = default;
  ~AvDictionary() { av_dict_free(&dict_); }
  AvDictionary(const AvDictionary&) = delete;
  AvDictionary& operator=(const AvDictionary&) = delete;
  AVDictionary* Get() const { return dict_; }
  AVDictionary** Out() { return &dict_; }

 private:
  AVDictionary* dict_ = nullptr;
};

// FFmpeg's text for an error code (av_strerror), for log lines.
inline std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE * 16] = {};
  av_strerror(error, text, sizeof text);
  return text;
}
