// PCM conversion with libswresample, state kept across blocks.
#include "engine/AcmConverter.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "engine/LogWriter.h"

namespace {

// The sample format of an 18-byte format record; AV_SAMPLE_FMT_NONE when unsupported.
AVSampleFormat SampleFormat(const WAVEFORMATEX& f) {
  // A format passes only when its block size is whole bytes per sample times channels: 16-bit
  // stereo must have nBlockAlign 4, so every accepted block is at least one byte.
  if (f.nChannels == 0 || f.nSamplesPerSec == 0 ||
      f.nBlockAlign != f.wBitsPerSample / 8 * f.nChannels) {
    return AV_SAMPLE_FMT_NONE;
  }
  // Float samples are taken only at 32 bits; any other float width is refused.
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    return f.wBitsPerSample == 32 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_NONE;
  }
  // The extensible tag is judged by its bit depth alone, like plain PCM; its extra fields are not
  // read here.
  if (f.wFormatTag != WAVE_FORMAT_PCM && f.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
    return AV_SAMPLE_FMT_NONE;
  }
  switch (f.wBitsPerSample) {
    case 8:
      return AV_SAMPLE_FMT_U8;
    case 16:
      return AV_SAMPLE_FMT_S16;
    case 32:
      return AV_SAMPLE_FMT_S32;
    default:
      return AV_SAMPLE_FMT_NONE;
  }
}

}  // namespace

uint64_t AcmConverter::DefaultChannelMask(int channels) {
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  // For a count with no native order the default layout carries no mask, so 0 is returned.
  const uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
  av_channel_layout_uninit(&layout);
  return mask;
}

// swr_free takes the address of a pointer and clears it, so a local copy of the pointer is passed.
void AcmConverter::SwrFree::operator()(SwrContext* s) const { swr_free(&s); }

void AcmConverter::Close() { swr_.reset(); }

void AcmConverter::Open(const WAVEFORMATEX* srcFormat, const WAVEFORMATEX* dstFormat) {
  // Byte-equal formats keep the open resampler, so the samples it holds back carry into the next
  // block.
  if (swr_ && std::memcmp(srcFormat, &src_, sizeof src_) == 0 &&
      std::memcmp(dstFormat, &dst_, sizeof dst_) == 0) {
    return;
  }
  // The formats are stored before the checks below; after a failure swr_ stays null, so the next
  // call tries again.
  Close();
  src_ = *srcFormat;
  dst_ = *dstFormat;
  const AVSampleFormat inFmt = SampleFormat(src_);
  const AVSampleFormat outFmt = SampleFormat(dst_);
  if (inFmt == AV_SAMPLE_FMT_NONE || outFmt == AV_SAMPLE_FMT_NONE) {
    SC_LOG_INFO("AcmConverter::Open", "unsupported format: tag %u, %u bits -> tag %u, %u bits",
                src_.wFormatTag, src_.wBitsPerSample, dst_.wFormatTag, dst_.wBitsPerSample);
    return;
  }
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, src_.nChannels);
  av_channel_layout_default(&outLayout, dst_.nChannels);
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &outLayout, outFmt, static_cast<int>(dst_.nSamplesPerSec),
                               &inLayout, inFmt, static_cast<int>(src_.nSamplesPerSec), 0, nullptr);
  // Owned at once so that every failing step below frees the context.
  std::unique_ptr<SwrContext, SwrFree> swr(raw);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (rc < 0 || !swr || swr_init(swr.get()) < 0) {
    SC_LOG_INFO("AcmConverter::Open", "the resampler could not be opened (%d)", rc);
    return;
  }
  swr_ = std::move(swr);
  ++opens_;
}

bool AcmConverter::Convert(const WAVEFORMATEX* srcFormat, const BYTE* src, int srcLength,
                           const WAVEFORMATEX* dstFormat, BYTE* dst, int capacity, int* written) {
  if (srcLength <= 0 || !src || !dst || capacity <= 0 || !srcFormat || !dstFormat || !written) {
    return false;
  }
  Open(srcFormat, dstFormat);
  if (!swr_) return false;
  // 1002 bytes at 4 bytes a frame give 250 frames; the last 2 bytes are dropped.
  const int inFrames = srcLength / src_.nBlockAlign;  // a trailing partial frame is not sound
  if (inFrames <= 0) return false;
  // The bound includes the held-back samples; multiplying in 64 bits keeps a large product from
  // wrapping past capacity.
  const int64_t predicted = int64_t{swr_get_out_samples(swr_.get(), inFrames)} * dst_.nBlockAlign;
  if (predicted > capacity) return false;
  const uint8_t* in[1] = {src};
  uint8_t* out[1] = {dst};
  // Interleaved formats use one plane, and the output limit is capacity in whole frames.
  const int outFrames = swr_convert(swr_.get(), out, capacity / dst_.nBlockAlign, in, inFrames);
  if (outFrames < 0) return false;
  *written = outFrames * dst_.nBlockAlign;
  return true;
}
