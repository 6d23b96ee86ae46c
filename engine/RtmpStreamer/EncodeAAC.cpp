// AAC encoder; see EncodeAAC.h for which threads call what.
#include "engine/RtmpStreamer/EncodeAAC.h"

#include <cstring>

#include "engine/LogWriter.h"

namespace {

// The engine's own sound format: every block that reaches the encoder is in it.
constexpr int kEngineSampleRate = 44100;
constexpr int kEngineChannels = 2;
constexpr int kEngineBitsPerSample = 16;
// One block is one AAC frame: 1024 sample frames, 23.22 ms at 44100 Hz.
constexpr int kSamplesPerFrame = 1024;
// Each block is 1024 frames × 2 channels × 2 bytes = 4096 bytes, the exact size EncodeFrame
// accepts.
constexpr int kBytesPerBlock = kSamplesPerFrame * kEngineChannels * (kEngineBitsPerSample / 8);
// The rate of the low-bit-rate switch, bits per second.
constexpr int kLowBitrate = 16000;
constexpr int kCodecThreads = 8;
// With a millisecond time base, the millisecond stamps of EncodeBuffer go into the frames
// unchanged.
constexpr AVRational kMillisecondTimeBase = {1, 1000};

bool Supports(const AVCodec* codec, AVSampleFormat format) {
  // A codec that lists no sample formats counts as supporting none, so ChooseSampleFormat returns
  // AV_SAMPLE_FMT_NONE and OpenLocked gives up on it.
  if (codec->sample_fmts == nullptr) return false;
  for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == format) return true;
  }
  return false;
}

// The engine's 16-bit interleaved samples go in as they are where the codec takes them, else as
// float planar (FFmpeg's own encoder takes nothing else).
AVSampleFormat ChooseSampleFormat(const AVCodec* codec) {
  if (Supports(codec, AV_SAMPLE_FMT_S16)) return AV_SAMPLE_FMT_S16;
  if (Supports(codec, AV_SAMPLE_FMT_FLTP)) return AV_SAMPLE_FMT_FLTP;
  return AV_SAMPLE_FMT_NONE;
}

// Reads the index-th 16-bit sample, low byte first; the index counts samples, not frames, so in
// interleaved stereo 2*i is frame i's left sample and 2*i+1 its right.
int16_t SampleAt(const uint8_t* bytes, int index) {
  return static_cast<int16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

}  // namespace

// Only stores the settings; no codec is opened here.
EncodeAAC::EncodeAAC(int bitrate, int sampleRate, int channels, int bitsPerSample)
    : bitrate_(bitrate),
      sampleRate_(sampleRate),
      channels_(channels),
      bitsPerSample_(bitsPerSample) {}

void EncodeAAC::SetLowAudioBitrate(bool on) {
  std::lock_guard lock(lock_);
  lowBitrate_ = on;
  // The flag is kept for the next OpenLocked; when CurrentLocked gives a context, only its
  // bit_rate field is rewritten.
  if (AVCodecContext* ctx = CurrentLocked()) ctx->bit_rate = on ? kLowBitrate : bitrate_;
}

// The members are assigned only after every step has succeeded, so a failure at any step returns
// -1 and leaves sampleFormat_, inputFrame_ and the adopted context as they were.
int EncodeAAC::OpenLocked() {
  static constexpr const char* kMethod = "EncodeAAC::InitEncode";
  const AVCodec* codec = avcodec_find_encoder_by_name("libfdk_aac");
  if (codec == nullptr) codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) {
    SC_LOG_DEBUG(kMethod, "aac encoder not found!");
    return -1;
  }
  AVSampleFormat format = ChooseSampleFormat(codec);
  if (format == AV_SAMPLE_FMT_NONE) {
    SC_LOG_DEBUG(kMethod, "%s takes neither 16-bit nor float planar samples", codec->name);
    return -1;
  }
  // A different account format is only logged: the context below is set from the engine constants
  // either way.
  if (sampleRate_ != kEngineSampleRate || channels_ != kEngineChannels ||
      bitsPerSample_ != kEngineBitsPerSample) {
    SC_LOG_DEBUG(kMethod,
                 "account sound format %d Hz, %d channels, %d bits; encoding the engine's %d Hz, "
                 "%d channels, %d bits",
                 sampleRate_, channels_, bitsPerSample_, kEngineSampleRate, kEngineChannels,
                 kEngineBitsPerSample);
  }

  AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (ctx == nullptr) {
    SC_LOG_DEBUG(kMethod, "avcodec alloc context3 failed!");
    return -1;
  }
  // With the global header flag, the codec's setup goes into the context's extradata instead of in
  // front of each packet.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ctx->sample_fmt = format;
  ctx->sample_rate = kEngineSampleRate;
  ctx->thread_count = kCodecThreads;
  ctx->bit_rate = lowBitrate_ ? kLowBitrate : bitrate_;
  av_channel_layout_default(&ctx->ch_layout, kEngineChannels);
  ctx->frame_size = kSamplesPerFrame;
  ctx->time_base = kMillisecondTimeBase;

  int error = avcodec_open2(ctx.get(), nullptr, nullptr);
  if (error < 0) {
    SC_LOG_DEBUG(kMethod, "avcodec open failed! info:%s", AvErrorText(error).c_str());
    return -1;
  }
  SC_LOG_DEBUG(kMethod, "open audio codec success!");
  // The encoder may settle on its own frame size when it opens; any size other than 1024 would not
  // match the fixed 4096-byte blocks, so the open fails.
  if (ctx->frame_size != kSamplesPerFrame) {
    SC_LOG_DEBUG(kMethod, "%s wants frames of %d samples, the engine's blocks hold %d", codec->name,
                 ctx->frame_size, kSamplesPerFrame);
    return -1;
  }

  AvFramePtr frame(av_frame_alloc());
  if (frame != nullptr) {
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    frame->format = ctx->sample_fmt;
    frame->nb_samples = ctx->frame_size;
  }
  // For S16 this gives one interleaved plane of 4096 bytes; for float planar it gives one plane
  // per channel, each holding 1024 floats.
  if (frame == nullptr || av_frame_get_buffer(frame.get(), 0) < 0) {
    SC_LOG_DEBUG(kMethod, "av_frame_get_buffer failed!");
    return -1;
  }
  SC_LOG_DEBUG(kMethod, "av_frame_get_buffer success!");

  sampleFormat_ = format;
  inputFrame_ = std::move(frame);
  AdoptContextLocked(std::move(ctx));
  return 0;
}

int EncodeAAC::EncodeFrame(EncodeBuffer** pitem) {
  static constexpr const char* kMethod = "EncodeAAC::EncodeFrame";
  std::lock_guard lock(lock_);
  // A block is exactly one AAC frame.
  EncodeBuffer* item = AcceptLocked(pitem, kBytesPerBlock, kMethod);
  // When AcceptLocked gives no item, nothing is encoded and the result is 0.
  if (item == nullptr) return 0;

  if (sampleFormat_ == AV_SAMPLE_FMT_S16) {
    memcpy(inputFrame_->data[0], item->data, kBytesPerBlock);
  } else {
    // Interleaved 16-bit to one float plane per channel, full scale at 1.0.
    auto* left = reinterpret_cast<float*>(inputFrame_->data[0]);
    auto* right = reinterpret_cast<float*>(inputFrame_->data[1]);
    for (int i = 0; i < kSamplesPerFrame; ++i) {
      // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5; 32767 lands just under 1.0.
      left[i] = SampleAt(item->data, 2 * i) / 32768.0f;
      right[i] = SampleAt(item->data, 2 * i + 1) / 32768.0f;
    }
  }
  inputFrame_->pts = item->pts;

  int sendError = 0, receiveError = 0;
  // Send and receive failures are only logged; the size from SendAndReceiveLocked is returned
  // either way.
  int size = SendAndReceiveLocked(item, &sendError, &receiveError);
  if (sendError < 0) SC_LOG_DEBUG(kMethod, "send frame failed!");
  if (receiveError < 0) SC_LOG_DEBUG(kMethod, "receive packet failed!");
  return size;
}
