// Base of the H.264 and AAC encoders; see MediaEncoder.h for which threads call what.
#include "engine/RtmpStreamer/MediaEncoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/LogWriter.h"

MediaEncoder::MediaEncoder() : packet_(av_packet_alloc()) {
  // Reference counted inside FFmpeg; balanced by the destructor.
  networkInitialised_ = avformat_network_init() >= 0;
}

MediaEncoder::~MediaEncoder() {
  if (networkInitialised_) avformat_network_deinit();
}

int MediaEncoder::NotImplemented() {
  throw std::logic_error("The method or operation is not implemented.");
}

int MediaEncoder::InitEncode() {
  std::lock_guard lock(lock_);
  return OpenLocked();
}

int MediaEncoder::Reopen() {
  std::lock_guard lock(lock_);
  return OpenLocked();
}

int MediaEncoder::UninitEncode() {
  std::lock_guard lock(lock_);
  if (AVCodecContext* ctx = CurrentLocked()) avcodec_close(ctx);
  inputFrame_.reset();
  return 0;
}

void MediaEncoder::Release() { delete this; }

AVCodecContext* MediaEncoder::CodecContext() {
  std::lock_guard lock(lock_);
  return CurrentLocked();
}

AVCodecContext* MediaEncoder::CurrentLocked() const {
  return contexts_.empty() ? nullptr : contexts_.back().get();
}

EncodeBuffer* MediaEncoder::AcceptLocked(EncodeBuffer** pitem, int64_t expectedSize,
                                         const char* method) {
  EncodeBuffer* item = pitem != nullptr ? *pitem : nullptr;
  if (item == nullptr || item->data == nullptr) return nullptr;
  item->packet = nullptr;
  AVCodecContext* ctx = CurrentLocked();
  if (ctx == nullptr || !avcodec_is_open(ctx) || inputFrame_ == nullptr || packet_ == nullptr) {
    return nullptr;
  }
  if (item->size != expectedSize) {
    SC_LOG_DEBUG(method, "item of %d bytes refused, %lld expected", item->size,
                 static_cast<long long>(expectedSize));
    return nullptr;
  }
  // The codec may still hold a reference to the last frame; never write into it.
  int error = av_frame_make_writable(inputFrame_.get());
  if (error < 0) {
    SC_LOG_DEBUG(method, "input frame not writable:%s", AvErrorText(error).c_str());
    return nullptr;
  }
  return item;
}

void MediaEncoder::AdoptContextLocked(AvCodecContextPtr ctx) {
  if (AVCodecContext* old = CurrentLocked()) {
    // Closing frees the old header, so keep a copy to compare the new one with. When no packet
    // left since the last reopen, the stream still carries the header from before that one.
    if (!headerCheckPending_) {
      announcedHeader_.assign(old->extradata, old->extradata + std::max(old->extradata_size, 0));
    }
    headerCheckPending_ = true;
    avcodec_close(old);
  }
  contexts_.push_back(std::move(ctx));
}

int MediaEncoder::SendAndReceiveLocked(EncodeBuffer* item, int* sendError, int* receiveError) {
  AVCodecContext* ctx = CurrentLocked();
  *sendError = avcodec_send_frame(ctx, inputFrame_.get());
  av_packet_unref(packet_.get());
  int received = avcodec_receive_packet(ctx, packet_.get());
  *receiveError = received == AVERROR(EAGAIN) ? 0 : received;

  if (received == 0 && headerCheckPending_) {
    headerCheckPending_ = false;
    bool changed = ctx->extradata_size > 0 &&
                   (static_cast<size_t>(ctx->extradata_size) != announcedHeader_.size() ||
                    memcmp(ctx->extradata, announcedHeader_.data(), announcedHeader_.size()) != 0);
    if (changed) {
      uint8_t* side =
          av_packet_new_side_data(packet_.get(), AV_PKT_DATA_NEW_EXTRADATA, ctx->extradata_size);
      if (side != nullptr) memcpy(side, ctx->extradata, ctx->extradata_size);
    }
  }

  free(item->data);
  item->data = nullptr;
  item->packet = packet_.get();
  return packet_->size;
}
