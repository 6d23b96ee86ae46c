// Reading the marks of a recording with libavformat and libavcodec; see MarkReading.h.
#include "tests/support/MarkReading.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/ffmpeg/FFmpegHandles.h"

namespace testsupport {
namespace {

// Finds a decoder for the stream's codec, copies the stream parameters into it and opens it.
// pkt_timebase tells the decoder which time base packet timestamps use. Any failure gives null.
AvCodecContextPtr OpenDecoder(const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return nullptr;
  ctx->pkt_timebase = stream->time_base;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

// The frame's time in seconds, or `fallback` when it carries none.
double FrameSeconds(const AVFrame* frame, AVRational timeBase, double fallback) {
  // best_effort_timestamp is preferred over pts. For example, 3003 in a 1/90000 time base is about
  // 0.0334 s.
  const int64_t ts =
      frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  return ts == AV_NOPTS_VALUE ? fallback : ts * av_q2d(timeBase);
}

// Mean of the luma plane as coded; pictures whose format has no 8-bit luma plane of its own are
// converted to 8-bit grey first.
double MeanLuma(const AVFrame* frame) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  // Planar 8-bit formats whose first component fills plane 0 byte by byte, such as yuv420p, are
  // read in place. RGB and packed formats go through swscale.
  const bool ownLumaPlane = desc != nullptr && !(desc->flags & AV_PIX_FMT_FLAG_RGB) &&
                            (desc->flags & AV_PIX_FMT_FLAG_PLANAR) && desc->comp[0].plane == 0 &&
                            desc->comp[0].depth == 8 && desc->comp[0].step == 1;
  const uint8_t* plane = frame->data[0];
  int stride = frame->linesize[0];
  std::vector<uint8_t> grey;
  if (!ownLumaPlane) {
    // Same size with SWS_POINT, so only the pixel format changes. If no converter can be made, -1
    // is returned as the mean.
    SwsContextPtr sws(sws_getContext(
        frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
        frame->height, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr));
    if (!sws) return -1;
    grey.resize(static_cast<size_t>(frame->width) * frame->height);
    uint8_t* dst[4] = {grey.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {frame->width, 0, 0, 0};
    sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    plane = grey.data();
    stride = frame->width;
  }
  uint64_t sum = 0;
  for (int y = 0; y < frame->height; ++y) {
    const uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < frame->width; ++x) sum += row[x];
  }
  const uint64_t count = static_cast<uint64_t>(frame->width) * frame->height;
  // A picture with no pixels gives 0 rather than dividing by zero.
  return count == 0 ? 0 : double(sum) / double(count);
}

// The first channel's sample i as a share of full scale.
double Sample(const AVFrame* frame, int i) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  // Packed audio interleaves the channels, so sample i of channel 0 sits at i * channels (stereo
  // sample 3 is at 6). Planar audio has channel 0 alone in extended_data[0].
  const int step = av_sample_fmt_is_planar(format) ? 1 : frame->ch_layout.nb_channels;
  const uint8_t* data = frame->extended_data[0];
  // Mapping to the packed format lets one case serve both layouts. U8 is centred on 128: 0 reads
  // as -1.0 and 255 as about 0.992.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      return (data[i * step] - 128) / 128.0;
    case AV_SAMPLE_FMT_S16:
      return reinterpret_cast<const int16_t*>(data)[i * step] / 32768.0;
    case AV_SAMPLE_FMT_S32:
      return reinterpret_cast<const int32_t*>(data)[i * step] / 2147483648.0;
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(data)[i * step];
    case AV_SAMPLE_FMT_DBL:
      return reinterpret_cast<const double*>(data)[i * step];
    // Other formats read as silence.
    default:
      return 0;
  }
}

// Fills one MarkReading as frames arrive in decoding order. It remembers the last picture time for
// pictures without timestamps, and whether a loud sample has been seen and when, to split beeps.
class Reader {
 public:
  Reader(const BeepRule& rule, MarkReading* out) : rule_(rule), out_(out) {}

  void Picture(const AVFrame* frame, AVRational timeBase) {
    // A picture without a time takes the previous picture's time, or 0 for the first one.
    const double t = FrameSeconds(frame, timeBase, lastPicture_);
    lastPicture_ = t;
    out_->pictures.push_back({t, MeanLuma(frame)});
  }

  void Sound(const AVFrame* frame, AVRational timeBase) {
    const int rate = frame->sample_rate;
    if (rate <= 0) return;
    out_->sampleRate = rate;
    // An untimed audio frame starts where the last frame ended, or at 0 before any.
    const double start = FrameSeconds(frame, timeBase, out_->soundEnd < 0 ? 0 : out_->soundEnd);
    if (out_->firstSound < 0) out_->firstSound = start;
    for (int i = 0; i < frame->nb_samples; ++i) {
      if (std::fabs(Sample(frame, i)) < rule_.loud) continue;
      const double t = start + double(i) / rate;
      // A loud sample starts a new beep if it is the first one, or more than quietSeconds after
      // the previous loud sample. With quietSeconds 0.1, loud samples at 1.00..1.05 and at 1.30
      // give beeps at 1.00 and 1.30.
      if (!seenLoud_ || t - lastLoud_ > rule_.quietSeconds) out_->beeps.push_back(t);
      seenLoud_ = true;
      lastLoud_ = t;
    }
    out_->soundSeconds += double(frame->nb_samples) / rate;
    out_->soundEnd = start + double(frame->nb_samples) / rate;
  }

 private:
  BeepRule rule_;
  MarkReading* out_;
  double lastPicture_ = 0;
  bool seenLoud_ = false;
  double lastLoud_ = 0;
};

}  // namespace

// Takes the best video and audio stream, if present, and decodes every packet into picture levels
// and beep times. A missing stream kind is skipped, but a stream without a decoder sets error.
MarkReading ReadMarks(const std::string& media, const BeepRule& beep) {
  MarkReading out;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, media.c_str(), nullptr, nullptr) < 0) {
    out.error = "cannot open " + media;
    return out;
  }
  AvInputPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    out.error = "no stream information in " + media;
    return out;
  }
  struct Track {
    int index = -1;
    AvCodecContextPtr decoder;
    AVRational timeBase{0, 1};
  };
  // Index 0 is video and index 1 is audio; index -1 marks a kind the file lacks.
  Track tracks[2];
  const AVMediaType kinds[2] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
  for (int k = 0; k < 2; ++k) {
    const int index = av_find_best_stream(input.get(), kinds[k], -1, -1, nullptr, 0);
    if (index < 0) continue;
    tracks[k].index = index;
    tracks[k].timeBase = input->streams[index]->time_base;
    tracks[k].decoder = OpenDecoder(input->streams[index]);
    if (!tracks[k].decoder) {
      out.error = "no decoder for stream " + std::to_string(index) + " of " + media;
      return out;
    }
  }

  Reader reader(beep, &out);
  AvFramePtr frame(av_frame_alloc());
  // Takes every frame the decoder has ready and unrefs each one, so the single frame can be
  // reused.
  auto drain = [&](int k) {
    while (avcodec_receive_frame(tracks[k].decoder.get(), frame.get()) == 0) {
      if (k == 0) {
        reader.Picture(frame.get(), tracks[k].timeBase);
      } else {
        reader.Sound(frame.get(), tracks[k].timeBase);
      }
      av_frame_unref(frame.get());
    }
  };
  AvPacketPtr packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    for (int k = 0; k < 2; ++k) {
      if (tracks[k].decoder && packet->stream_index == tracks[k].index) {
        // A packet the decoder refuses is skipped, as a player would; what it made is still read.
        avcodec_send_packet(tracks[k].decoder.get(), packet.get());
        drain(k);
      }
    }
    av_packet_unref(packet.get());
  }
  // A null packet puts each decoder into draining, so it gives up the frames it still holds.
  for (int k = 0; k < 2; ++k) {
    if (!tracks[k].decoder) continue;
    avcodec_send_packet(tracks[k].decoder.get(), nullptr);
    drain(k);
  }
  // The stable sort keeps decoding order among pictures with equal times.
  std::stable_sort(out.pictures.begin(), out.pictures.end(),
                   [](const PictureLevel& a, const PictureLevel& b) { return a.t < b.t; });
  return out;
}

// Times at which the luma rises above whiteAbove; a first picture already above it counts. With a
// threshold of 128, lumas 20, 230, 235, 20, 240 give onsets at the second and fifth pictures.
std::vector<double> FlashOnsets(const std::vector<PictureLevel>& pictures, double whiteAbove) {
  std::vector<double> onsets;
  bool white = false;
  for (const PictureLevel& p : pictures) {
    const bool nowWhite = p.luma > whiteAbove;
    if (nowWhite && !white) onsets.push_back(p.t);
    white = nowWhite;
  }
  return onsets;
}

// A run holds the consecutive pictures within tolerance of the run's first picture. It lasts until
// the next picture, except the final run, which ends at its own last picture. With times 0,1,2,3,
// lumas 10,11,50,50 and tolerance 2, the result is max(2, 1) = 2. No pictures gives 0.
double LongestSameLevel(const std::vector<PictureLevel>& pictures, double tolerance) {
  double longest = 0;
  size_t start = 0;
  for (size_t i = 1; i <= pictures.size(); ++i) {
    if (i < pictures.size() && std::fabs(pictures[i].luma - pictures[start].luma) <= tolerance) {
      continue;
    }
    // The run start..i-1 lasts until the next picture replaces it.
    if (i < pictures.size()) {
      longest = std::max(longest, pictures[i].t - pictures[start].t);
    } else if (!pictures.empty()) {
      longest = std::max(longest, pictures[i - 1].t - pictures[start].t);
    }
    start = i;
  }
  return longest;
}

// Greedy in flash order: each flash takes the nearest untaken beep no more than maxApart away, and
// on a tie the earlier beep wins. With flashes 1.0, 2.0, beeps 1.05, 1.9 and maxApart 0.2, the
// pairs are (1.0, 1.05) and (2.0, 1.9).
MarkPairs PairMarks(const std::vector<double>& flashes, const std::vector<double>& beeps,
                    double maxApart) {
  MarkPairs result;
  std::vector<bool> taken(beeps.size(), false);
  for (double flash : flashes) {
    size_t best = beeps.size();
    double bestApart = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < beeps.size(); ++i) {
      const double apart = std::fabs(beeps[i] - flash);
      if (!taken[i] && apart <= maxApart && apart < bestApart) {
        best = i;
        bestApart = apart;
      }
    }
    if (best == beeps.size()) {
      ++result.lonelyFlashes;
      continue;
    }
    taken[best] = true;
    result.pairs.push_back({flash, beeps[best]});
  }
  result.lonelyBeeps = static_cast<int>(std::count(taken.begin(), taken.end(), false));
  return result;
}

// The vector is taken by value, so the caller's order survives nth_element. For an even count, the
// largest element before half is the other middle value: {4,1,3,2} gives (3 + 2) / 2 = 2.5. Empty
// input gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t half = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + half, v.end());
  if (v.size() % 2 == 1) return v[half];
  return (v[half] + *std::max_element(v.begin(), v.begin() + half)) / 2;
}

// Adjacent points with equal x are grouped by the median of their y, and the result is the median
// slope between neighbouring groups. With x 0,0,1,2 and y 1,3,4,6, the group medians are 2, 4, 6,
// the slopes are 2, 2, and the result is 2. The shorter vector sets the length, and fewer than two
// groups give 0.
double MedianStep(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<double> at, medians, same;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    same.push_back(y[i]);
    if (i + 1 < x.size() && i + 1 < y.size() && x[i + 1] == x[i]) continue;
    at.push_back(x[i]);
    medians.push_back(Median(same));
    same.clear();
  }
  std::vector<double> steps;
  for (size_t i = 1; i < at.size(); ++i) {
    steps.push_back((medians[i] - medians[i - 1]) / (at[i] - at[i - 1]));
  }
  return Median(steps);
}

}  // namespace testsupport
