// Decoding helpers for the encoder tests.
#include "tests/engine/TestDecoder.h"

#include <cmath>
#include <cstring>

namespace testsupport {

// Copies the encoder's parameters through an AVCodecParameters into a fresh context; any failure
// returns early with ctx_ left empty, so ok() reports false.
TestDecoder::TestDecoder(const AVCodecContext* encoder, const std::vector<uint8_t>* header) {
  const AVCodec* codec = avcodec_find_decoder(encoder->codec_id);
  if (codec == nullptr) return;
  AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
  AVCodecParameters* par = avcodec_parameters_alloc();
  bool ok = ctx != nullptr && par != nullptr &&
            avcodec_parameters_from_context(par, encoder) >= 0 &&
            avcodec_parameters_to_context(ctx.get(), par) >= 0;
  // Freed before the check so that the early return does not leak it.
  avcodec_parameters_free(&par);
  if (!ok) return;
  if (header != nullptr) {
    // The new header gets AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes past its end, as libavcodec
    // requires for extradata.
    av_freep(&ctx->extradata);
    ctx->extradata =
        static_cast<uint8_t*>(av_mallocz(header->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(ctx->extradata, header->data(), header->size());
    ctx->extradata_size = static_cast<int>(header->size());
  }
  // Packet stamps are read in the encoder's time base, and one thread keeps the output order
  // predictable.
  ctx->pkt_timebase = encoder->time_base;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return;
  // Kept only once opening succeeded.
  ctx_ = std::move(ctx);
}

std::vector<AvFramePtr> TestDecoder::Decode(const AVPacket* packet) {
  if (avcodec_send_packet(ctx_.get(), packet) < 0) return {};
  return Collect();
}

std::vector<AvFramePtr> TestDecoder::Drain() {
  // A null packet puts the decoder into draining, so Collect returns the frames it still held.
  avcodec_send_packet(ctx_.get(), nullptr);
  return Collect();
}

std::vector<AvFramePtr> TestDecoder::Collect() {
  std::vector<AvFramePtr> frames;
  // Receives until the decoder reports an error, which is EAGAIN when it needs more input or EOF
  // after a drain; the frame allocated for that last call is dropped.
  for (;;) {
    AvFramePtr frame(av_frame_alloc());
    if (avcodec_receive_frame(ctx_.get(), frame.get()) < 0) break;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<uint8_t> ToBgr24(const AVFrame* frame) {
  std::vector<uint8_t> bgr(static_cast<size_t>(frame->width) * frame->height * 3);
  SwsContextPtr sws(sws_getContext(
      frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
      frame->height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (sws == nullptr) return {};
  uint8_t* dst[1] = {bgr.data()};
  int dstStride[1] = {frame->width * 3};
  sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
  return bgr;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Unequal or empty buffers give 0.
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  double mse = sum / a.size();
  // Identical buffers would give an infinite value, so they report 99; a mean squared error of 1
  // gives about 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace testsupport
