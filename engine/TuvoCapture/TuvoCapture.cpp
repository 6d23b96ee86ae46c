// The media-file source; see TuvoCapture.h.
#include "engine/TuvoCapture/TuvoCapture.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "engine/FFmpegLog.h"
#include "engine/LogWriter.h"
#include "platform/text/TextEncoding.h"
#include "platform/wintypes.h"

namespace {

// Only local files are played: a playlist or reference inside a file cannot reach the network.
constexpr char kLocalProtocols[] = "file";
// The fixed values that go with every message to the listener.
constexpr int kStatusCategory = 14;
constexpr int kStatusCode = 2;
constexpr int kStatusValue = 53;
// Messages are cut to this many bytes, as the listener's buffers were sized for them.
constexpr size_t kMessageBytes = 256;
// The decode thread never sleeps longer than this at once, so Stop, Pause and Seek take effect
// within it.
constexpr uint64_t kSliceMs = 20;
// An item due further ahead than this marks a jump in the file's time stamps: the clock starts
// again from it instead of freezing playback.
constexpr int64_t kJumpMs = 1000;
// A sound block due longer ago than this means the decode thread was held up (a busy machine, a
// slow disk). The clock then moves on by the delay, as over a pause, so pictures and sound go on
// in step from there. Catching up instead would rush the held-up sound into the mixer's ring,
// which plays it at its own pace: the sound would stay that much behind its pictures for good.
// Pictures are not judged by this: the frame-rate filter gives each one only once the next has
// come, so they are always a little late.
constexpr int64_t kStallMs = 40;
// A seek target beyond any file (about 30 years), so the microsecond position stays in range.
constexpr int64_t kMaxSeekMs = int64_t{1} << 40;
// The engine's sound: 44100 Hz, 2 channels, 16 bit.
constexpr int kRate = 44100;
constexpr int kBytesPerFrame = 4;
constexpr AVRational kMilliseconds{1, 1000};

int64_t ToMs(int64_t ts, AVRational timeBase) { return av_rescale_q(ts, timeBase, kMilliseconds); }

}  // namespace

ITuvoCapture* TuvoCapture::Create(ITuvoCaptureNotify* notify, const char* path, int width,
                                  int height, int, int, int fps) {
  return new TuvoCapture(notify, path, width, height, fps);
}

TuvoCapture::TuvoCapture(ITuvoCaptureNotify* notify, const char* path, int width, int height,
                         int fps, IClock* clock)
    : notify_(notify),
      clock_(clock != nullptr ? clock : &SystemClock()),
      fps_(fps),
      path_(path != nullptr ? path : ""),
      queue_([this](const DeliveryQueue::Item& item) { Deliver(item); }) {
  FFmpegLog::Install();
  if (!initFFmpeg() || !init_filters()) {
    state_ = kFailed;
    return;
  }
  box_ = {width, height, PlaceFitted(pictureWidth_, pictureHeight_, width, height)};
  state_ = kOpened;
}

TuvoCapture::~TuvoCapture() {
  if (state_ != kStopped) Stop();
  queue_.Stop();
  av_channel_layout_uninit(&resamplerLayout_);
  SC_LOG_DEBUG("TuvoCapture::~TuvoCapture", "%s", "herre");
}

void TuvoCapture::Release() { delete this; }

void TuvoCapture::notyError(const char* format, ...) {
  char text[kMessageBytes];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  SC_LOG_DEBUG("TuvoCapture::notyError", "%s", text);
  if (notify_ != nullptr) {
    notify_->OnTuvoCaptureStatus(kStatusCategory, kStatusCode, kStatusValue,
                                 Utf8ToWide(text).c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Opening

bool TuvoCapture::initFFmpeg() {
  SC_LOG_DEBUG("TuvoCapture::initFFmpeg", "filename:%s\n", path_.c_str());
  AvDictionary options;
  av_dict_set(options.Out(), "protocol_whitelist", kLocalProtocols, 0);
  AVFormatContext* raw = nullptr;
  // "file:" keeps a colon in the name from being read as a protocol ("pipe:", "http:").
  if (avformat_open_input(&raw, ("file:" + path_).c_str(), nullptr, options.Out()) < 0) {
    notyError("Could not open source file %s\n", path_.c_str());
    return false;
  }
  input_.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) {
    notyError("Cannot find stream information\n");
    return false;
  }
  if (!OpenDecoder(AVMEDIA_TYPE_VIDEO, &video_, "Cannot open video decoder\n")) return false;
  pictureWidth_ = video_.context->width;
  pictureHeight_ = video_.context->height;
  if (pictureWidth_ <= 0 || pictureHeight_ <= 0) {
    notyError("Cannot open video decoder\n");
    return false;
  }
  if (!OpenDecoder(AVMEDIA_TYPE_AUDIO, &audio_, "Cannot open audio decoder\n")) return false;
  // The demuxer need not read what nobody decodes.
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    if (static_cast<int>(i) != video_.index && static_cast<int>(i) != audio_.index) {
      raw->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  durationUs_ = raw->duration;
  startUs_ = raw->start_time;
  return true;
}

bool TuvoCapture::OpenDecoder(AVMediaType type, Decoder* decoder, const char* openError) {
  AVFormatContext* input = input_.get();
  const AVCodec* codec = nullptr;
  int index = av_find_best_stream(input, type, -1, -1, &codec, 0);
  // Cover art in a sound file is one picture, not a video: such a file has no video to play.
  if (index >= 0 && (input->streams[index]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
    index = -1;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      const AVStream* st = input->streams[i];
      if (st->codecpar->codec_type != type || (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        continue;
      }
      codec = avcodec_find_decoder(st->codecpar->codec_id);
      if (codec != nullptr) {
        index = static_cast<int>(i);
        break;
      }
    }
  }
  if (index < 0 || codec == nullptr) {
    notyError("Could not find stream information\n");
    return false;
  }
  AVStream* stream = input->streams[index];
  AvCodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) {
    notyError("%s", openError);
    return false;
  }
  context->pkt_timebase = stream->time_base;
  // Slice threads only: frame threads hold back each picture by one frame per thread while the
  // sound, decoded at once, is paced on ahead, so the pictures would trail the sound by a tenth of
  // a second and more.
  context->thread_count = 0;
  context->thread_type = FF_THREAD_SLICE;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    notyError("%s", openError);
    return false;
  }
  decoder->index = index;
  decoder->stream = stream;
  decoder->context = std::move(context);
  return true;
}

bool TuvoCapture::init_filters() {
  const AVCodecContext* context = video_.context.get();
  const AVRational timeBase = video_.stream->time_base;
  AVRational aspect = context->sample_aspect_ratio;
  if (aspect.num <= 0 || aspect.den <= 0) aspect = {0, 1};
  std::string args = FormatString("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                                  context->width, context->height, context->pix_fmt, timeBase.num,
                                  timeBase.den, aspect.num, aspect.den);
  const AVRational rate = video_.stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) args += FormatString(":frame_rate=%d/%d", rate.num, rate.den);
  SC_LOG_DEBUG("TuvoCapture::init_filters", "args:%s", args.c_str());
  const std::string description = FormatString("[in]fps='fps=%d'[out]", fps_);
  std::string error;
  if (BuildPictureFilterGraph(args, description.c_str(), {AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24},
                              &graph_, &error) < 0) {
    notyError("%s", error.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Operations

bool TuvoCapture::Play() {
  {
    std::lock_guard lock(clockMu_);
    const int state = state_;
    if (state == kFailed) return false;
    if (state == kPlaying) return true;
    // Paused time counts only from a pause that the clock has not been reset over since.
    if (state == kPaused && pauseTickMs_ != 0) pausedMs_ += clock_->NowMs() - pauseTickMs_;
    pauseTickMs_ = 0;
    state_ = kPlaying;
  }
  return CTVThread::Start() && queue_.Start();
}

bool TuvoCapture::Pause() {
  std::lock_guard lock(clockMu_);
  if (state_ == kFailed || state_ == kPaused) return true;
  state_ = kPaused;
  pauseTickMs_ = clock_->NowMs();
  return true;
}

bool TuvoCapture::Stop() {
  {
    std::lock_guard lock(clockMu_);
    if (state_ == kFailed) return true;
    if (state_ == kStopped) return false;
    state_ = kStopped;
  }
  StopThread();
  queue_.Stop();
  queue_.Clear();
  notyError("stop,vsize:%d,asize:%d", static_cast<int>(queue_.Size(DeliveryQueue::kPicture)),
            static_cast<int>(queue_.Size(DeliveryQueue::kSound)));
  return true;
}

bool TuvoCapture::GetDuration(int64_t* first, int64_t* seconds) {
  if (first != nullptr) *first = 0;
  const bool known = durationUs_ != AV_NOPTS_VALUE;
  if (seconds != nullptr) *seconds = known ? (durationUs_ + 5000) / 1000000 : 0;
  return known;
}

bool TuvoCapture::Seek(int64_t ms) {
  seekMs_ = std::clamp<int64_t>(ms, 0, kMaxSeekMs) / 1000 * 1000;
  return true;
}

int64_t TuvoCapture::GetPos() {
  SC_LOG_DEBUG("TuvoCapture::GetPos", "pos:%ld\n", static_cast<long>(positionMs_.load()));
  return -1;
}

void TuvoCapture::SetLoop(bool loop) {
  loop_ = loop;
  SC_LOG_DEBUG("TuvoCapture::SetLoop", "%s", loop ? "m_bLoop:true" : "m_bLoop:false");
}

int TuvoCapture::SetOutputSize(int width, int height) {
  std::lock_guard lock(boxMu_);
  box_ = {width, height, PlaceFitted(pictureWidth_, pictureHeight_, width, height)};
  return box_.fitted.height;
}

// ---------------------------------------------------------------------------------------------
// The decode thread

int TuvoCapture::ThreadProcMain() {
  decoded_.reset(av_frame_alloc());
  filtered_.reset(av_frame_alloc());
  AvPacketPtr packet(av_packet_alloc());
  if (!decoded_ || !filtered_ || !packet) {
    notyError("Could not allocate frame\n");
    return 0;
  }
  {
    std::lock_guard lock(boxMu_);
    run_ = box_;
  }
  scaler_.reset();
  scalerKey_ = {};
  // Reading on from the end would play nothing: after the end a new run starts the file afresh.
  if (std::exchange(ended_, false)) Rewind();
  if (!RestartPass(true)) return 0;
  bool readInPass = false;  // a loop that reads nothing ends the file rather than spinning
  for (;;) {
    const int state = state_;
    if (state == kStopped) break;
    if (state == kPaused) {
      clock_->SleepUntilMs(clock_->NowMs() + kSliceMs);
      continue;
    }
    if (const int64_t target = seekMs_.exchange(-1); target >= 0) {
      if (!DoSeek(target)) break;
      continue;
    }
    const int rc = av_read_frame(input_.get(), packet.get());
    if (rc >= 0) {
      readInPass = true;
      if (packet->stream_index == video_.index) {
        DecodePacket(video_, packet.get());
      } else if (packet->stream_index == audio_.index) {
        DecodePacket(audio_, packet.get());
      }
      av_packet_unref(packet.get());
      continue;
    }
    // The end of the file, or a read error, which ends it too.
    const bool loop = loop_;
    SC_LOG_DEBUG("TuvoCapture::ThreadProcMain", "m_bLoop:%d,retv:%d,dsc:%s", loop, rc,
                 AvErrorText(rc).c_str());
    Drain();
    if (Interrupted()) continue;  // a stop or a seek came while the last items were due
    if (loop && rc == AVERROR_EOF && readInPass && SeekToStart()) {
      readInPass = false;
      continue;
    }
    ended_ = true;
    if (notify_ != nullptr) notify_->OnTuvoCapturePlayComplete();
    break;
  }
  return 0;
}

bool TuvoCapture::RestartPass(bool flushDecoders) {
  if (flushDecoders) {
    avcodec_flush_buffers(video_.context.get());
    avcodec_flush_buffers(audio_.context.get());
  }
  // The frame-rate filter drops every picture stamped before the last it gave, and repeats the
  // last one up to a later stamp: after a jump in the file it must start afresh.
  if (!init_filters()) return false;
  resampler_.reset();
  skipBeforeMs_ = -1;
  lastSinkResult_ = 0;
  ++pass_;
  ResetClock();
  return true;
}

void TuvoCapture::ResetClock() {
  std::lock_guard lock(clockMu_);
  const uint64_t now = clock_->NowMs();
  startMs_ = now;
  firstMs_[0] = firstMs_[1] = -1;
  pausedMs_ = 0;
  pauseTickMs_ = state_ == kPaused ? now : 0;
}

bool TuvoCapture::DoSeek(int64_t targetMs) {
  const int64_t startUs = startUs_ != AV_NOPTS_VALUE ? startUs_ : 0;
  const int rc = av_seek_frame(input_.get(), -1, startUs + targetMs * 1000, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) {
    // Playing goes on where it was.
    SC_LOG_DEBUG("TuvoCapture::ThreadProcMain", "seek to %lld ms failed: %s",
                 static_cast<long long>(targetMs), AvErrorText(rc).c_str());
    return true;
  }
  queue_.Clear();
  if (!RestartPass(true)) return false;
  // The seek lands on the key picture before the target; what lies before the target is decoded
  // but not shown, so pictures and sound go on from the target itself.
  skipBeforeMs_ = startUs / 1000 + targetMs;
  return true;
}

bool TuvoCapture::SeekToStart() { return Rewind() && RestartPass(true); }

bool TuvoCapture::Rewind() {
  const int64_t startUs = startUs_ != AV_NOPTS_VALUE ? startUs_ : 0;
  const int rc = av_seek_frame(input_.get(), -1, startUs, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) {
    SC_LOG_DEBUG("TuvoCapture::ThreadProcMain", "m_bLoop:1,retv:%d,dsc:%s", rc,
                 AvErrorText(rc).c_str());
    return false;
  }
  return true;
}

bool TuvoCapture::Interrupted() const { return state_ == kStopped || seekMs_ >= 0; }

void TuvoCapture::DecodePacket(Decoder& decoder, const AVPacket* packet) {
  const bool video = &decoder == &video_;
  AVCodecContext* context = decoder.context.get();
  int rc = avcodec_send_packet(context, packet);
  if (rc < 0 && rc != AVERROR_EOF) {
    // The packet is left; reading goes on with the next one.
    if (video) {
      notyError("Error decoding video frame,value:%d\n", lastSinkResult_);
    } else {
      notyError("Error decoding audio frame\n");
    }
    if (packet != nullptr) return;
  }
  for (;;) {
    rc = avcodec_receive_frame(context, decoded_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      if (video) {
        notyError("Error decoding video frame,value:%d\n", lastSinkResult_);
      } else {
        notyError("Error decoding audio frame\n");
      }
      break;
    }
    if (video) {
      FilterPicture(decoded_.get());
    } else {
      QueueSound(decoded_.get());
    }
    av_frame_unref(decoded_.get());
    if (Interrupted()) break;
  }
}

void TuvoCapture::Drain() {
  DecodePacket(video_, nullptr);
  if (!Interrupted()) FilterPicture(nullptr);
  if (!Interrupted()) DecodePacket(audio_, nullptr);
}

void TuvoCapture::FilterPicture(AVFrame* frame) {
  if (frame != nullptr) {
    const int64_t ts = frame->best_effort_timestamp;
    if (skipBeforeMs_ >= 0 && ts != AV_NOPTS_VALUE &&
        ToMs(ts, video_.stream->time_base) < skipBeforeMs_) {
      return;
    }
    frame->pts = ts;
  }
  int rc = av_buffersrc_add_frame_flags(graph_.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (rc < 0) {
    notyError("Error while feeding the filtergraph,:retv:%d;str:%s\n", rc, AvErrorText(rc).c_str());
    return;
  }
  for (;;) {
    rc = av_buffersink_get_frame(graph_.sink, filtered_.get());
    lastSinkResult_ = rc;
    if (rc < 0) break;  // the filter wants more, or has given everything
    const bool queued = QueuePicture(filtered_.get());
    av_frame_unref(filtered_.get());
    if (!queued && Interrupted()) break;
  }
}

bool TuvoCapture::QueuePicture(const AVFrame* frame) {
  if (frame->pts == AV_NOPTS_VALUE) return true;  // a picture without a time cannot be paced
  // The filter stamps its pictures in frames of its rate, so repeated pictures are spread evenly.
  const int64_t ms = ToMs(frame->pts, av_buffersink_get_time_base(graph_.sink));
  if (!Pace(DeliveryQueue::kPicture, ms)) return false;
  positionMs_ = ms;

  // Each picture is fitted by its own size: a file may change its picture size midway.
  const FitPlacement fit = PlaceFitted(frame->width, frame->height, run_.width, run_.height);
  if (fit.width == 0) return true;  // nothing of it would show
  const ScalerKey key{frame->width, frame->height, frame->format, fit};
  if (!(key == scalerKey_)) {
    scalerKey_ = key;
    scaler_.reset(sws_getContext(frame->width, frame->height,
                                 static_cast<AVPixelFormat>(frame->format), fit.width, fit.height,
                                 AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler_) {
      SC_LOG_DEBUG("TuvoCapture::ThreadProcMain", "no scaler for %dx%d format %d", frame->width,
                   frame->height, frame->format);
    } else {
      const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
      if (sws_setColorspaceDetails(scaler_.get(), coefficients, 0, coefficients, 0, 0, 1 << 16,
                                   1 << 16) == -1) {
        notyError("Colorspace not support.\n");
      }
    }
  }
  if (!scaler_) return true;

  const size_t stride = static_cast<size_t>(run_.width) * 3;
  const size_t size = stride * static_cast<size_t>(run_.height);
  if (size > static_cast<size_t>(INT32_MAX)) return true;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
  if (!block) return true;
  // The picture is scaled straight into its place; only the bars around it are painted black.
  ClearAround(block.get(), stride, run_.height, fit);
  uint8_t* planes[4] = {block.get() + stride * fit.y + static_cast<size_t>(fit.x) * 3, nullptr,
                        nullptr, nullptr};
  const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
  sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);

  DeliveryQueue::Item item;
  item.kind = DeliveryQueue::kPicture;
  item.data = std::move(block);
  item.size = static_cast<int>(size);
  item.width = run_.width;
  item.height = run_.height;
  item.pts = ms;
  item.pass = pass_;
  return queue_.Push(std::move(item), [this] { return Interrupted(); });
}

bool TuvoCapture::QueueSound(const AVFrame* frame) {
  const int64_t ts = frame->best_effort_timestamp;
  const int64_t ms = ts != AV_NOPTS_VALUE ? ToMs(ts, audio_.stream->time_base) : nextSoundMs_;
  if (frame->sample_rate > 0)
    nextSoundMs_ = ms + int64_t{frame->nb_samples} * 1000 / frame->sample_rate;
  if (skipBeforeMs_ >= 0 && ms < skipBeforeMs_) return true;
  if (!Pace(DeliveryQueue::kSound, ms)) return false;
  if (!Convert(frame, &pcm_) || pcm_.empty()) return true;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[pcm_.size()]);
  if (!block) return true;
  std::memcpy(block.get(), pcm_.data(), pcm_.size());
  DeliveryQueue::Item item;
  item.kind = DeliveryQueue::kSound;
  item.data = std::move(block);
  item.size = static_cast<int>(pcm_.size());
  item.pts = ms;
  item.pass = pass_;
  return queue_.Push(std::move(item), [this] { return Interrupted(); });
}

bool TuvoCapture::Convert(const AVFrame* frame, std::vector<uint8_t>* pcm) {
  pcm->clear();
  if (frame->nb_samples <= 0) {
    std::fputs("src_nb_samples error \n", stdout);
    return false;
  }
  AVChannelLayout layout{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0) {
    layout = {};
  }
  if (layout.nb_channels <= 0) {
    std::fputs("src_ch_layout error \n", stdout);
    av_channel_layout_uninit(&layout);
    return false;
  }
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  const bool engineFormat = frame->format == AV_SAMPLE_FMT_S16 && frame->sample_rate == kRate &&
                            av_channel_layout_compare(&layout, &stereo) == 0;
  if (engineFormat) {
    av_channel_layout_uninit(&layout);
    const uint8_t* samples = frame->data[0];
    pcm->assign(samples, samples + static_cast<size_t>(frame->nb_samples) * kBytesPerFrame);
    return true;
  }
  // The resampler is made for the sound as it comes out of the decoder, and made again when that
  // changes.
  if (!resampler_ || frame->format != resamplerFormat_ || frame->sample_rate != resamplerRate_ ||
      av_channel_layout_compare(&layout, &resamplerLayout_) != 0) {
    resampler_.reset();
    av_channel_layout_uninit(&resamplerLayout_);
    resamplerLayout_ = layout;  // takes over what layout holds
    layout = {};
    resamplerFormat_ = frame->format;
    resamplerRate_ = frame->sample_rate;
    SwrContext* raw = nullptr;
    const int rc = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, kRate, &resamplerLayout_,
                                       static_cast<AVSampleFormat>(frame->format),
                                       frame->sample_rate, 0, nullptr);
    resampler_.reset(raw);
    if (rc < 0 || !resampler_ || swr_init(resampler_.get()) < 0) {
      resampler_.reset();
      notyError("swr_init() failed\n");
    }
  }
  av_channel_layout_uninit(&layout);
  if (!resampler_) {
    std::fputs("swr_ctx null error \n", stdout);
    return false;
  }
  const int capacity = swr_get_out_samples(resampler_.get(), frame->nb_samples);
  if (capacity <= 0) {
    std::fputs("av_rescale_rnd error \n", stdout);
    return false;
  }
  pcm->resize(static_cast<size_t>(capacity) * kBytesPerFrame);
  uint8_t* out[1] = {pcm->data()};
  const int made =
      swr_convert(resampler_.get(), out, capacity,
                  const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (made < 0) {
    pcm->clear();
    std::fputs("swr_convert error \n", stdout);
    return false;
  }
  pcm->resize(static_cast<size_t>(made) * kBytesPerFrame);
  return true;
}

bool TuvoCapture::Pace(DeliveryQueue::Kind kind, int64_t ms) {
  for (;;) {
    if (Interrupted()) return false;
    const uint64_t now = clock_->NowMs();
    int64_t wait = 0;
    {
      std::lock_guard lock(clockMu_);
      if (state_ == kPaused) {
        wait = static_cast<int64_t>(kSliceMs);
      } else {
        if (firstMs_[kind] < 0) firstMs_[kind] = ms;
        const int64_t rel = ms - firstMs_[kind];
        const int64_t elapsed = static_cast<int64_t>(now - startMs_ - pausedMs_);
        wait = rel - elapsed;
        if (wait > kJumpMs) {
          startMs_ = now;
          pausedMs_ = 0;
          firstMs_[0] = firstMs_[1] = -1;
          firstMs_[kind] = ms;
          wait = 0;
        } else if (kind == DeliveryQueue::kSound && wait < -kStallMs) {
          pausedMs_ += static_cast<uint64_t>(-wait);  // the hold-up counts as paused
          wait = 0;
        }
      }
    }
    if (wait <= 0) return true;
    clock_->SleepUntilMs(now + std::min<uint64_t>(static_cast<uint64_t>(wait), kSliceMs));
  }
}

void TuvoCapture::Deliver(const DeliveryQueue::Item& item) {
  if (notify_ == nullptr) return;
  if (item.kind == DeliveryQueue::kPicture) {
    BITMAPINFOHEADER header{};
    header.biWidth = item.width;
    header.biHeight = item.height;
    header.biBitCount = 24;
    notify_->OnVideoFrame(&header, item.data.get(), item.size, item.pts);
  } else {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = kRate;
    format.nAvgBytesPerSec = kRate * kBytesPerFrame;
    format.nBlockAlign = kBytesPerFrame;
    format.wBitsPerSample = 16;
    notify_->OnAudioData(&format, item.data.get(), item.size, item.pts);
  }
}
