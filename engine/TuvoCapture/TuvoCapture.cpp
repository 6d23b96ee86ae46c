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
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "engine/FFmpegLog.h"
#include "engine/LogWriter.h"
#include "engine/MediaFormat.h"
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
// A seek target beyond any file (about 30 years), so the microsecond position stays in range.
constexpr int64_t kMaxSeekMs = int64_t{1} << 40;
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
      queue_(clock_, [this](const DeliveryQueue::Item& item) { Deliver(item); }) {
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
  const int state = state_;
  if (state == kFailed) return false;
  if (state == kPlaying) return true;
  state_ = kPlaying;
  queue_.Resume();  // the clock goes on from where the pause stopped it
  return CTVThread::Start() && queue_.Start();
}

bool TuvoCapture::Pause() {
  if (state_ == kFailed) return true;
  state_ = kPaused;
  queue_.Pause();
  return true;
}

bool TuvoCapture::Stop() {
  const int state = state_;
  if (state == kFailed) return true;
  if (state == kStopped) return false;
  state_ = kStopped;
  StopThread();
  queue_.Stop();
  queue_.Clear();
  // The next Play reads on after the last picture shown, not from where reading ahead got to.
  if (const int64_t shown = shownMs_.exchange(-1); shown >= 0) resumeMs_ = shown + 1;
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
  // What was read ahead of the old position goes at once; until the decode thread has sought,
  // it queues nothing more (see Interrupted).
  queue_.Clear();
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
  const bool ended = std::exchange(ended_, false);
  if (ended) Rewind();
  if (!RestartPass(true)) return 0;
  if (!ended && readBefore_) SeekToResume();
  bool readInPass = false;  // a loop that reads nothing ends the file rather than spinning
  // Reading is never held back by pacing (the delivery thread paces), only by full queues.
  for (;;) {
    if (state_ == kStopped) break;
    if (const int64_t target = seekMs_.exchange(-1); target >= 0) {
      if (!DoSeek(target)) break;
      continue;
    }
    const int rc = av_read_frame(input_.get(), packet.get());
    if (rc >= 0) {
      readInPass = true;
      if (!readBefore_) firstPacketPos_ = packet->pos;
      readBefore_ = true;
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
    if (Interrupted()) continue;  // a stop or a seek came while the last items were made
    // Both kinds end the same pass, also when one kind's stamps jumped alone.
    pass_[0] = pass_[1] = std::max(pass_[0], pass_[1]);
    EndPass(DeliveryQueue::kPicture);
    EndPass(DeliveryQueue::kSound);
    const bool canLoop = rc == AVERROR_EOF && readInPass;
    // Without looping the file has played to its end once its last items have been handed on;
    // looping may be switched on until then.
    const auto interrupted = [this] { return Interrupted(); };
    if (!(loop && canLoop) && !queue_.WaitUntilDelivered(interrupted)) continue;
    if (loop_ && canLoop && SeekToStart()) {
      readInPass = false;
      continue;
    }
    if (!queue_.WaitUntilDelivered(interrupted)) continue;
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
  // last one up to a later stamp: a new pass needs a new one.
  if (!init_filters()) return false;
  // Nothing of the last pass's sound is carried into this one.
  resampler_.reset();
  skipBeforeMs_ = -1;
  lastSinkResult_ = 0;
  pass_[0] = pass_[1] = std::max(pass_[0], pass_[1]) + 1;
  passStartMs_[0] = passStartMs_[1] = expectMs_[0] = expectMs_[1] = -1;
  pictureEndMs_ = -1;
  lastPictureEndTs_ = filterOriginTs_ = AV_NOPTS_VALUE;
  return true;
}

void TuvoCapture::EndPass(DeliveryQueue::Kind kind) {
  DeliveryQueue::Item mark;
  mark.kind = kind;
  mark.end = true;
  mark.pass = pass_[kind];
  mark.pts = kind == DeliveryQueue::kPicture ? pictureEndMs_ : expectMs_[kind];
  queue_.Push(std::move(mark), [] { return false; });  // an end mark never waits
}

bool TuvoCapture::BreaksPass(DeliveryQueue::Kind kind, int64_t ms) const {
  const int64_t expect = expectMs_[kind];
  if (expect >= 0 && std::llabs(ms - expect) > kStampJumpMs) return true;
  // The other kind jumped first, to about here: this one follows (its stamps jumped as well, or
  // it only had a gap). Old stamps lie further off than this, as a jump is longer than kStampJumpMs
  // and a muxer interleaves the kinds more closely.
  const DeliveryQueue::Kind other =
      kind == DeliveryQueue::kPicture ? DeliveryQueue::kSound : DeliveryQueue::kPicture;
  return pass_[kind] < pass_[other] && passStartMs_[other] >= 0 &&
         std::llabs(ms - passStartMs_[other]) <= kStampJumpMs / 2;
}

void TuvoCapture::NextPass(DeliveryQueue::Kind kind, int64_t ms) {
  const DeliveryQueue::Kind other =
      kind == DeliveryQueue::kPicture ? DeliveryQueue::kSound : DeliveryQueue::kPicture;
  // Into the other kind's pass when it is ahead, so both go on in one pass again.
  pass_[kind] = std::max(pass_[kind] + 1, pass_[other]);
  passStartMs_[kind] = ms;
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
  resumeMs_ = skipBeforeMs_;
  return true;
}

void TuvoCapture::SeekToResume() {
  if (resumeMs_ < 0) {
    Rewind();
    return;
  }
  const int rc = av_seek_frame(input_.get(), -1, resumeMs_ * 1000, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) {
    // Playing goes on from where reading got to.
    SC_LOG_DEBUG("TuvoCapture::ThreadProcMain", "resume at %lld ms failed: %s",
                 static_cast<long long>(resumeMs_), AvErrorText(rc).c_str());
    return;
  }
  skipBeforeMs_ = resumeMs_;
}

bool TuvoCapture::SeekToStart() { return Rewind() && RestartPass(true); }

bool TuvoCapture::Rewind() {
  const int64_t startUs = startUs_ != AV_NOPTS_VALUE ? startUs_ : 0;
  // A stream of packets (MPEG-TS, MPEG-PS) found by time lands after its first key picture, and
  // each pass would lose its first pictures: it goes back to the first packet's byte instead.
  int rc = -1;
  if ((input_->iformat->flags & AVFMT_TS_DISCONT) && firstPacketPos_ >= 0) {
    rc = av_seek_frame(input_.get(), -1, firstPacketPos_, AVSEEK_FLAG_BYTE);
  }
  if (rc < 0) rc = av_seek_frame(input_.get(), -1, startUs, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) {
    SC_LOG_DEBUG("TuvoCapture::ThreadProcMain", "m_bLoop:1,retv:%d,dsc:%s", rc,
                 AvErrorText(rc).c_str());
    return false;
  }
  resumeMs_ = -1;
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
    if (ts != AV_NOPTS_VALUE) {
      const int64_t ms = ToMs(ts, video_.stream->time_base);
      if (skipBeforeMs_ >= 0 && ms < skipBeforeMs_) return;
      if (BreaksPass(DeliveryQueue::kPicture, ms)) {
        // The pictures before end their pass (the filter gives what it holds), and a new filter
        // starts from the new stamps.
        FilterPicture(nullptr);
        EndPass(DeliveryQueue::kPicture);
        if (!init_filters()) return;
        NextPass(DeliveryQueue::kPicture, ms);
        pictureEndMs_ = -1;
        filterOriginTs_ = AV_NOPTS_VALUE;
      }
      // The filter counts its frames from the first picture it is given, so a file at its own
      // rate keeps its pictures' times exactly rather than rounded to the filter's grid.
      if (filterOriginTs_ == AV_NOPTS_VALUE) filterOriginTs_ = ts;
      if (passStartMs_[DeliveryQueue::kPicture] < 0) passStartMs_[DeliveryQueue::kPicture] = ms;
      expectMs_[DeliveryQueue::kPicture] = ms;
      // Where this picture ends: its own duration, else one frame of the stream's rate.
      int64_t duration = frame->pkt_duration;
      const AVRational rate = video_.stream->r_frame_rate;
      if (duration <= 0 && rate.num > 0 && rate.den > 0) {
        duration = av_rescale_q(1, av_inv_q(rate), video_.stream->time_base);
      }
      lastPictureEndTs_ = duration > 0 ? ts + duration : AV_NOPTS_VALUE;
    }
    frame->pts = ts != AV_NOPTS_VALUE ? ts - filterOriginTs_ : ts;
  }
  int rc = 0;
  if (frame != nullptr) {
    rc = av_buffersrc_add_frame_flags(graph_.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  } else if (lastPictureEndTs_ != AV_NOPTS_VALUE) {
    // The filter would end the last picture where it starts, and drop it; it shows for its
    // duration instead.
    rc = av_buffersrc_close(graph_.source, lastPictureEndTs_ - filterOriginTs_, 0);
    lastPictureEndTs_ = AV_NOPTS_VALUE;
  } else {
    rc = av_buffersrc_add_frame_flags(graph_.source, nullptr, 0);
  }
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
  // The filter stamps its pictures in frames of its rate, so repeated pictures are spread evenly,
  // and each shows until the next frame's stamp.
  const AVRational timeBase = av_buffersink_get_time_base(graph_.sink);
  const int64_t originMs = ToMs(filterOriginTs_, video_.stream->time_base);
  const int64_t ms = originMs + ToMs(frame->pts, timeBase);
  pictureEndMs_ = originMs + ToMs(frame->pts + 1, timeBase);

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
  item.durationUs = pictureEndMs_ > ms ? (pictureEndMs_ - ms) * 1000 : 1000;
  item.pass = pass_[DeliveryQueue::kPicture];
  return queue_.Push(std::move(item), [this] { return Interrupted(); });
}

bool TuvoCapture::QueueSound(const AVFrame* frame) {
  const int64_t ts = frame->best_effort_timestamp;
  constexpr DeliveryQueue::Kind kSound = DeliveryQueue::kSound;
  const int64_t expect = expectMs_[kSound];
  const int64_t ms =
      ts != AV_NOPTS_VALUE ? ToMs(ts, audio_.stream->time_base) : std::max<int64_t>(expect, 0);
  if (BreaksPass(kSound, ms)) {
    // The sound before ends its pass, and nothing of it is carried into the next.
    EndPass(kSound);
    NextPass(kSound, ms);
    resampler_.reset();
  }
  if (passStartMs_[kSound] < 0) passStartMs_[kSound] = ms;
  expectMs_[kSound] = ms;
  if (frame->sample_rate > 0) {
    expectMs_[kSound] += int64_t{frame->nb_samples} * 1000 / frame->sample_rate;
  }
  if (skipBeforeMs_ >= 0 && ms < skipBeforeMs_) return true;
  if (!Convert(frame, &pcm_) || pcm_.empty()) return true;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[pcm_.size()]);
  if (!block) return true;
  std::memcpy(block.get(), pcm_.data(), pcm_.size());
  DeliveryQueue::Item item;
  item.kind = DeliveryQueue::kSound;
  item.data = std::move(block);
  item.size = static_cast<int>(pcm_.size());
  item.pts = ms;
  item.pass = pass_[kSound];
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
  const bool engineFormat = frame->format == AV_SAMPLE_FMT_S16 &&
                            frame->sample_rate == kSoundRate &&
                            av_channel_layout_compare(&layout, &stereo) == 0;
  if (engineFormat) {
    av_channel_layout_uninit(&layout);
    const uint8_t* samples = frame->data[0];
    pcm->assign(samples, samples + static_cast<size_t>(frame->nb_samples) * kSoundSampleBytes);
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
    const int rc = swr_alloc_set_opts2(
        &raw, &stereo, AV_SAMPLE_FMT_S16, kSoundRate, &resamplerLayout_,
        static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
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
  pcm->resize(static_cast<size_t>(capacity) * kSoundSampleBytes);
  uint8_t* out[1] = {pcm->data()};
  const int made =
      swr_convert(resampler_.get(), out, capacity,
                  const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (made < 0) {
    pcm->clear();
    std::fputs("swr_convert error \n", stdout);
    return false;
  }
  pcm->resize(static_cast<size_t>(made) * kSoundSampleBytes);
  return true;
}

void TuvoCapture::Deliver(const DeliveryQueue::Item& item) {
  if (item.kind == DeliveryQueue::kPicture) {
    positionMs_ = item.pts;
    shownMs_ = item.pts;
  }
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
    format.nSamplesPerSec = kSoundRate;
    format.nAvgBytesPerSec = kSoundRate * kSoundSampleBytes;
    format.nBlockAlign = kSoundSampleBytes;
    format.wBitsPerSample = 16;
    notify_->OnAudioData(&format, item.data.get(), item.size, item.pts);
  }
}
