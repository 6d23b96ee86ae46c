// CFilter: single pictures through a libavfilter graph; see Filter.h.
#include "engine/TuvoCapture/Filter.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/rational.h>
}

#include <cstring>

#include "engine/FFmpegLog.h"
#include "engine/LogWriter.h"

namespace {

// The pictures' time base; they carry no time of their own.
constexpr AVRational kTimeBase{1, 1000};
// The largest numerator and denominator of the pixel aspect handed to the buffer source.
constexpr int kMaxAspectTerm = 1000000;

}  // namespace

IADFilter* CFilter::Create(IADFilterNotify* notify) { return new CFilter(notify); }

CFilter::CFilter(IADFilterNotify* notify)
    : notify_(notify), in_(av_frame_alloc()), out_(av_frame_alloc()) {
  FFmpegLog::Install();
}

void CFilter::Release() { delete this; }

void CFilter::notyError(const char* text) { SC_LOG_DEBUG("CFilter::notyError", "%s", text); }

int CFilter::Init(const char* description, int width, int height, int pixelFormat) {
  graph_ = PictureFilterGraph{};
  outputBytes_ = 0;
  if (!in_ || !out_) return AVERROR(ENOMEM);
  const auto format = static_cast<AVPixelFormat>(pixelFormat);
  const int bytes = av_image_get_buffer_size(format, width, height, 1);
  if (bytes < 0) {
    notyError("Cannot create buffer source\n");
    return bytes;
  }
  input_.assign(static_cast<size_t>(bytes), 0);
  av_frame_unref(in_.get());
  const int filled =
      av_image_fill_arrays(in_->data, in_->linesize, input_.data(), format, width, height, 1);
  if (filled < 0) return filled;
  in_->width = width;
  in_->height = height;
  in_->format = format;
  outputBytes_ = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;

  int aspectNum = 0, aspectDen = 1;
  av_reduce(&aspectNum, &aspectDen, width, height, kMaxAspectTerm);
  const std::string args =
      FormatString("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", width, height,
                   pixelFormat, kTimeBase.num, kTimeBase.den, aspectNum, aspectDen);
  SC_LOG_DEBUG("CFilter::Init", "args:%s", args.c_str());
  std::string error;
  const int rc = BuildPictureFilterGraph(args, description, {AV_PIX_FMT_BGR24}, &graph_, &error);
  if (rc < 0) notyError(error.c_str());
  return rc;
}

int CFilter::PushFrame(const void* data, int size) {
  if (data == nullptr || !graph_.graph) return -1;
  // A picture larger than the one Init described would run past the buffer.
  if (size < 0 || static_cast<size_t>(size) > input_.size()) return AVERROR(EINVAL);
  std::memcpy(input_.data(), data, static_cast<size_t>(size));
  // KEEP_REF: the filter takes a copy, so in_ stays pointed at the buffer for the next picture.
  return av_buffersrc_add_frame_flags(graph_.source, in_.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
}

int CFilter::PullFrame(void* out, int* size) {
  if (out == nullptr || size == nullptr || !graph_.graph) return -1;
  const int rc = av_buffersink_get_frame_flags(graph_.sink, out_.get(), 0);
  if (rc < 0) return rc;
  const size_t row = static_cast<size_t>(out_->width) * 3;
  // The caller's buffer holds the picture Init described; a description that enlarges the
  // picture would run past its end, so such a picture is dropped.
  if (row * static_cast<size_t>(out_->height) > outputBytes_) {
    SC_LOG_DEBUG("CFilter::PullFrame", "filtered picture %dx%d larger than the %zu bytes described",
                 out_->width, out_->height, outputBytes_);
    av_frame_unref(out_.get());
    *size = 0;
    return AVERROR(EINVAL);
  }
  auto* dst = static_cast<uint8_t*>(out);
  for (int y = 0; y < out_->height; ++y) {
    std::memcpy(dst + row * y, out_->data[0] + static_cast<ptrdiff_t>(out_->linesize[0]) * y, row);
  }
  *size = static_cast<int>(row * out_->height);
  av_frame_unref(out_.get());
  return rc;
}
