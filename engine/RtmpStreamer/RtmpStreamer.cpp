// The RTMP streamer and its record files; see RtmpStreamer.h for which threads call what. Lock
// order: outputLock_ is never taken while holding videoLock_ or the PCM queue's lock, and no
// encoder lock is held while taking it (the send threads encode first, then write).
#include "engine/RtmpStreamer/RtmpStreamer.h"

extern "C" {
#include <libavutil/time.h>
}

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/DataAnalysis.h"
#include "engine/FFmpegLog.h"
#include "engine/IVornManager.h"
#include "engine/LogWriter.h"
#include "engine/RtmpStreamer/EncodeAAC.h"
#include "engine/RtmpStreamer/EncodeH264.h"

namespace {

// Connecting includes the RTMP handshake and the publish exchange; a server that accepts TCP and
// then says nothing must not hold the caller longer than this.
constexpr int64_t kConnectDeadlineMs = 10000;
// One packet write (with what the muxer flushes along with it). A server that stopped reading
// fails the write after this instead of blocking the send thread and everyone waiting on the
// output lock.
constexpr int64_t kWriteDeadlineMs = 5000;
// The trailer and the goodbye to the server once sending ended; short, so Stop stays prompt when
// the server has stalled.
constexpr int64_t kCloseDeadlineMs = 1500;
// What Stop leaves a packet write in progress. Breaking a write off at once would cut an RTMP
// message after its chunk header, and the server would then read the goodbye that follows as that
// message's payload (a garbled last tag in its recording). A healthy server takes a packet in far
// less than this; a stalled one is given up on soon enough for Stop to stay prompt.
constexpr int64_t kStopGraceMs = 500;
// The live muxer waits for a packet of every stream before it writes; without a bound it holds
// sound for ten seconds whenever no picture comes.
constexpr int64_t kMaxInterleaveDeltaUs = 1000000;
// One AAC frame: 1024 sample frames of 16-bit stereo.
constexpr unsigned kAudioBlockBytes = 4096;
// How long the video-send thread sleeps before it looks at the run flag again without a push.
constexpr auto kVideoIdleWait = std::chrono::milliseconds(100);
// How long the audio-send thread waits for a whole block before it looks again. A push that
// completes a block wakes it at once (while live that happens every 23 ms), and so does Stop.
constexpr auto kAudioIdleWait = std::chrono::milliseconds(100);
// The protocols a publish address may use (nested ones included). A record file is written
// through the streamer's own I/O on the file it created, with no protocol at all.
constexpr char kPublishProtocols[] = "rtmp,rtmps,tcp,tls";
// Room for a host name: DNS names are at most 253 characters.
constexpr size_t kMaxHostName = 256;
// What was pushed before Stop is still sent, for at most this long: the end of the sound the
// manager mixes as it stops (up to the inputs' three seconds, encoded far faster than that).
constexpr auto kStopSendMs = std::chrono::milliseconds(1000);
// A record file switched off waits at most this long for the sound of its last pictures: the
// inputs' rings hold three seconds.
constexpr auto kRecordEndWaitMs = std::chrono::milliseconds(3000);
// Files switched off and still waiting for their last sound, when recording is switched off and on
// again quickly: each switch is a click, so more than this within kRecordEndWaitMs is a presenter
// hammering the button; the oldest is then finished at once.
constexpr size_t kMaxEndingRecords = 4;
// A record file takes sound and pictures by time: what comes first waits for the other kind to
// reach it. The sound of an instant comes after its picture by as much as the inputs lag (their
// rings hold three seconds); pictures come after their sound only while the picture encoder is
// behind. A kind that stops coming altogether (no picture source) is not waited for longer.
constexpr auto kRecordOrderWaitMs = std::chrono::milliseconds(3000);
// A record file's times are kept in milliseconds, as its tags are.
constexpr AVRational kMs = {1, 1000};

// The connection-failed notice: the first failed write of the loaded engine sends it.
std::atomic<bool> g_connectFailedArmed{true};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsPublishAddress(const char* url) {
  return strncasecmp(url, "rtmp://", 7) == 0 || strncasecmp(url, "rtmps://", 8) == 0;
}

}  // namespace

void RtmpStreamer::ItemFree::operator()(EncodeBuffer* item) const {
  if (item == nullptr) return;
  free(item->data);
  delete item;
}

void RtmpStreamer::Output::Reset() {
  ctx.reset();  // leaves the record file's own I/O context alone
  file.reset();
  headerWritten = false;
  failures = FailureLog{};
  streams[kVideo] = streams[kAudio] = nullptr;
  lastDts[kVideo] = lastDts[kAudio] = INT64_MIN;
  started = false;
  startAt = INT64_MIN;
  offset = 0;
  ending = false;
  endAt = INT64_MAX;
  reached[kVideo] = reached[kAudio] = false;
  held[kVideo].clear();
  held[kAudio].clear();
  newestMs[kVideo] = newestMs[kAudio] = INT64_MIN;
  failed = 0;
  diskPush.reset();
}

RtmpStreamer::RtmpStreamer(IVornManagerNotify* notify) : notify_(notify) {
  networkInitialised_ = avformat_network_init() >= 0;
  pcm_.SetFormat(2, 2, 44100);
  FFmpegLog::Install();
}

RtmpStreamer::~RtmpStreamer() {
  Stop();
  StopThreads();  // also when a start failed half-way
  {
    std::lock_guard lock(outputLock_);
    FinishAllRecordsLocked();
    CloseLiveLocked();
    live_.ctx.reset();
  }
  Drain();
  if (networkInitialised_) avformat_network_deinit();
}

int RtmpStreamer::InterruptCallback(void* opaque) {
  auto* interrupt = static_cast<Interrupter*>(opaque);
  int64_t deadline = interrupt->deadline.load();
  return deadline != 0 && SteadyNowNs() > deadline ? 1 : 0;
}

void RtmpStreamer::SetDeadline(Output& output, int64_t milliseconds) {
  output.interrupt.deadline.store(SteadyNowNs() + milliseconds * 1000000);
}

void RtmpStreamer::CutDeadline(Output& output, int64_t milliseconds) {
  const int64_t cut = SteadyNowNs() + milliseconds * 1000000;
  int64_t current = output.interrupt.deadline.load();
  while ((current == 0 || current > cut) &&
         !output.interrupt.deadline.compare_exchange_weak(current, cut)) {
  }
}

int RtmpStreamer::InitStreamer(const char* url) {
  static constexpr const char* kMethod = "RtmpStreamer::InitStreamer";
  if (outputInitialised_) return 0;
  // The address comes from the login reply; any other FFmpeg protocol could write local files or
  // send the stream elsewhere.
  if (url == nullptr || !IsPublishAddress(url)) {
    SC_LOG_DEBUG(kMethod, "publish address refused: only rtmp:// and rtmps:// are published");
    return -1;
  }
  AVFormatContext* raw = nullptr;
  int error = avformat_alloc_output_context2(&raw, nullptr, "flv", url);
  if (error < 0 || raw == nullptr) {
    SC_LOG_DEBUG(kMethod, "avformat alloc output context2 failed: %s", AvErrorText(error).c_str());
    return -1;
  }
  url_ = url;
  FFmpegLog::AddSecrets(FFmpegLog::PublishSecrets(url_));
  live_.ctx.reset(raw);
  live_.ctx->interrupt_callback = {&RtmpStreamer::InterruptCallback, &live_.interrupt};
  live_.ctx->max_interleave_delta = kMaxInterleaveDeltaUs;
  live_.ctx->flush_packets = 1;  // every packet leaves at once: this is a live stream
  SC_LOG_DEBUG(kMethod, "Rtmp InitStreamer Success!");
  outputInitialised_ = true;
  return 0;
}

int RtmpStreamer::SetRecordFile(const char* path) {
  recordPath_ = path != nullptr ? path : "";
  return 0;
}

int RtmpStreamer::SetAudioEncoder(EncodeAAC* encoder) {
  audioEncoder_ = encoder;
  return encoder != nullptr ? 0 : -1;
}

int RtmpStreamer::SetVideoEncoder(EncodeH264* encoder) {
  videoEncoder_ = encoder;
  return encoder != nullptr ? 0 : -1;
}

int RtmpStreamer::AddStream(AVFormatContext* output, AVCodecContext* codec) {
  static constexpr const char* kMethod = "RtmpStreamer::AddStream";
  if (output == nullptr || codec == nullptr) return -1;
  AVStream* stream = avformat_new_stream(output, codec->codec);
  if (stream == nullptr) {
    SC_LOG_DEBUG(kMethod, "avformat_new_stream failed!");
    return -1;
  }
  SC_LOG_DEBUG(kMethod, "avformat new stream success!");
  int error = avcodec_parameters_from_context(stream->codecpar, codec);
  if (error < 0) {
    SC_LOG_DEBUG(kMethod, "avcodec_parameters_from_context failed :%s", AvErrorText(error).c_str());
    return -1;
  }
  SC_LOG_DEBUG(kMethod, "avcodec_parameters_from_context success!");
  stream->codecpar->codec_tag = 0;
  stream->time_base = codec->time_base;  // a hint; FLV settles on milliseconds in its header

  Output* target = output == live_.ctx.get()                            ? &live_
                   : record_ != nullptr && output == record_->ctx.get() ? record_.get()
                                                                        : nullptr;
  Kind kind;
  if (codec->codec_type == AVMEDIA_TYPE_VIDEO) {
    stream->avg_frame_rate = codec->framerate;  // the "framerate" entry of the stream's metadata
    SC_LOG_DEBUG(kMethod, "Add video stream success!");
    kind = kVideo;
  } else if (codec->codec_type == AVMEDIA_TYPE_AUDIO) {
    SC_LOG_DEBUG(kMethod, "Add audio stream success!");
    kind = kAudio;
  } else {
    return stream->index;
  }
  if (target != nullptr) target->streams[kind] = stream;
  // The live output's codecs give every packet's time base; a record file's streams come from the
  // same encoders and are added while the send threads run, so they leave this alone.
  if (target == &live_) codecs_[kind] = codec;
  return stream->index;
}

int RtmpStreamer::StartPublish() {
  static constexpr const char* kMethod = "RtmpStreamer::StartPublish";
  if (!outputInitialised_) return AVERROR(EINVAL);
  if (published_) {
    SC_LOG_DEBUG(kMethod, "this streamer has published already");
    return AVERROR(EINVAL);
  }
  published_ = true;

  AVCodecContext* video = videoEncoder_ != nullptr ? videoEncoder_->CodecContext() : nullptr;
  AVCodecContext* audio = audioEncoder_ != nullptr ? audioEncoder_->CodecContext() : nullptr;
  if (video != nullptr) videoIndex_ = AddStream(live_.ctx.get(), video);
  if (audio != nullptr) audioIndex_ = AddStream(live_.ctx.get(), audio);
  if ((video != nullptr && videoIndex_ < 0) || (audio != nullptr && audioIndex_ < 0)) {
    return AVERROR(EINVAL);
  }

  int error = WriteHead();
  if (error < 0) return error;
  Drain();
  {
    // What was pushed before publishing went with the drain; what came since is the run's.
    std::lock_guard lock(videoLock_);
    pictures_ = PictureCounts{static_cast<int64_t>(videoQueue_.size())};
  }
  running_ = true;
  try {
    if (videoIndex_ >= 0) videoThread_ = std::thread(&RtmpStreamer::VideoSendLoop, this);
    if (audioIndex_ >= 0) audioThread_ = std::thread(&RtmpStreamer::AudioSendLoop, this);
  } catch (const std::system_error& e) {
    SC_LOG_DEBUG(kMethod, "send thread not started: %s", e.what());
    Stop();
    return AVERROR(EAGAIN);
  }
  if (recordPending_.exchange(false)) {
    // Said when it fails, but the live stream does not depend on the record file.
    std::unique_lock lock(outputLock_);
    const int error = OpenRecordLocked();
    lock.unlock();
    if (error < 0) ReportRecordFailure(error);
  }
  return 0;
}

int RtmpStreamer::WriteHead() {
  static constexpr const char* kMethod = "RtmpStreamer::WriteHead";
  AVFormatContext* ctx = live_.ctx.get();
  AvDictionary options;
  av_dict_set(options.Out(), "protocol_whitelist", kPublishProtocols, 0);
  SetDeadline(live_, kConnectDeadlineMs);
  int error = LookUpPublishHost(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(kConnectDeadlineMs));
  if (error < 0) return error;
  error =
      avio_open2(&ctx->pb, url_.c_str(), AVIO_FLAG_WRITE, &ctx->interrupt_callback, options.Out());
  if (error < 0) {
    SC_LOG_DEBUG(kMethod, "avio open failed: %s", AvErrorText(error).c_str());
    return error;
  }
  SC_LOG_DEBUG(kMethod, "avio open success!");
  SetDeadline(live_, kWriteDeadlineMs);
  error = avformat_write_header(ctx, nullptr);
  if (error < 0) {
    SC_LOG_DEBUG(kMethod, "avformat write header failed!: %s", AvErrorText(error).c_str());
    // A half-opened connection keeps the stream name taken on the server until it is closed.
    std::lock_guard lock(outputLock_);
    CloseLiveLocked();
    return error;
  }
  live_.headerWritten = true;
  return 0;
}

int RtmpStreamer::LookUpPublishHost(std::chrono::steady_clock::time_point deadline) {
  static constexpr const char* kMethod = "RtmpStreamer::WriteHead";
  char host[kMaxHostName] = {};
  int port = -1;
  av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, &port, nullptr, 0, url_.c_str());
  if (host[0] == '\0') return 0;  // FFmpeg refuses the address itself
  // The lookup runs on a thread of its own: a resolver that never answers is left behind with it,
  // and a later start for the same host waits for that lookup instead of leaving another.
  switch (hostLookups_->LookUpBefore(host, deadline)) {
    case platform::HostLookupResult::kFound:
      return 0;
    case platform::HostLookupResult::kNotFound:
      SC_LOG_DEBUG(kMethod, "avio open failed: cannot resolve host %s", host);
      return AVERROR(EIO);
    case platform::HostLookupResult::kTimedOut:
      break;
  }
  SC_LOG_DEBUG(kMethod, "avio open failed: no answer for host %s within the connect deadline",
               host);
  return AVERROR(ETIMEDOUT);
}

void RtmpStreamer::CloseLiveLocked() {
  AVFormatContext* ctx = live_.ctx.get();
  if (ctx == nullptr || ctx->pb == nullptr) return;
  EndFailuresLocked(live_);
  SetDeadline(live_, kCloseDeadlineMs);
  if (live_.headerWritten) {
    int error = av_write_trailer(ctx);
    if (error < 0) {
      SC_LOG_DEBUG("RtmpStreamer::Stop", "trailer not written: %s", AvErrorText(error).c_str());
    }
    live_.headerWritten = false;
  }
  avio_closep(&ctx->pb);
}

int RtmpStreamer::EnableRecordFile(bool on) {
  if (recordPath_.empty()) return -1;
  if (!running_) {
    // Nothing to record yet (or any more): publishing opens the file when it starts.
    recordPending_ = on && !published_;
    return 0;
  }
  std::unique_lock lock(outputLock_);
  if (!on) {
    if (record_ == nullptr) return 0;
    int64_t last = INT64_MIN;
    {
      std::lock_guard videoLock(videoLock_);
      last = lastPushedPts_;
    }
    if (last == INT64_MIN || (!record_->started && last < record_->startAt)) {
      FinishRecordLocked(*record_);  // no picture of it was pushed: nothing to wait for
      record_.reset();
      recording_ = false;
      return 0;
    }
    // The sound of the pictures already pushed is still on its way through the inputs and the
    // mixer (the pictures carry the stamp it will get): the file waits for it, also while a next
    // file is recorded.
    record_->ending = true;
    record_->endAt = last;
    record_->endBy = std::chrono::steady_clock::now() + kRecordEndWaitMs;
    if (ending_.size() >= kMaxEndingRecords) {
      FinishRecordLocked(*ending_.front());
      ending_.erase(ending_.begin());
    }
    ending_.push_back(std::move(record_));
    recording_ = false;
    return 0;
  }
  if (record_ != nullptr) return 0;
  const int error = OpenRecordLocked();
  if (error == 0 && videoEncoder_ != nullptr) {
    // The file begins with a key picture: without asking for one, up to a whole key-frame
    // distance (seconds) of it would be lost. The one asked for is the picture on screen now, the
    // newest waiting: a busy encoder still working through older ones must not start the file
    // with them either.
    std::lock_guard videoLock(videoLock_);
    keyWanted_ = true;
    keyFromPts_ = videoQueue_.empty() ? INT64_MIN : videoQueue_.back()->pts;
    record_->startAt = keyFromPts_;
  }
  lock.unlock();
  if (error < 0) ReportRecordFailure(error);
  return error;
}

int RtmpStreamer::OpenRecordLocked() {
  static constexpr const char* kMethod = "RtmpStreamer::EnableRecordFile";
  int error = 0;
  record_ = std::make_unique<Output>();
  record_->isRecord = true;
  record_->file = RecordFile::Create(recordPath_, &error);
  // Whatever fails, nothing of the record file stays (the file made goes again).
  auto discard = [&](int result) {
    if (record_->file != nullptr) record_->file->Discard();
    record_.reset();
    return result;
  };
  if (record_->file == nullptr) {
    SC_LOG_DEBUG(kMethod, "avio open failed: %s", AvErrorText(error).c_str());
    return discard(error);
  }

  AVFormatContext* raw = nullptr;
  error = avformat_alloc_output_context2(&raw, nullptr, "flv", record_->file->path().c_str());
  if (error < 0 || raw == nullptr) {
    SC_LOG_DEBUG(kMethod, "avformat alloc output context2 failed: %s", AvErrorText(error).c_str());
    return discard(-1);
  }
  record_->ctx.reset(raw);
  // Written through the record file's own I/O: only to the file it created, and in whole tags.
  record_->ctx->pb = record_->file->io();
  record_->ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (videoEncoder_ != nullptr) AddStream(record_->ctx.get(), videoEncoder_->CodecContext());
  if (audioEncoder_ != nullptr) AddStream(record_->ctx.get(), audioEncoder_->CodecContext());
  SC_LOG_DEBUG(kMethod, "avio open success!");
  error = avformat_write_header(record_->ctx.get(), nullptr);
  if (error >= 0) error = record_->file->HeaderWritten();
  if (error < 0) {
    SC_LOG_DEBUG(kMethod, "avformat write header failed!: %s", AvErrorText(error).c_str());
    return discard(error);
  }
  record_->headerWritten = true;
  SC_LOG_DEBUG(kMethod, "Rtmp InitStreamer Success!");
  recording_ = true;
  return 0;
}

bool RtmpStreamer::RecordTakesLocked(Output& record, const AVPacket& packet, Kind kind) {
  if (!record.ending) return true;
  // Codec time base: milliseconds. The last picture goes in; sound stops where it begins.
  const bool beyond = packet.pts != AV_NOPTS_VALUE &&
                      (kind == kVideo ? packet.pts > record.endAt : packet.pts >= record.endAt);
  if (beyond) record.reached[kind] = true;
  const bool done = (record.reached[kVideo] || record.streams[kVideo] == nullptr) &&
                    (record.reached[kAudio] || record.streams[kAudio] == nullptr);
  if (done || std::chrono::steady_clock::now() >= record.endBy) {
    FinishRecordLocked(record);
    return false;
  }
  return !beyond;
}

void RtmpStreamer::FinishRecordLocked(Output& record) {
  static constexpr const char* kMethod = "RtmpStreamer::EnableRecordFile";
  if (record.ctx != nullptr && record.headerWritten && !record.started) {
    // A file without a picture plays nothing, and its trailer would stamp the end of the streams
    // it never had at the largest time FLV can say.
    SC_LOG_DEBUG(kMethod, "record file %s got no picture: removed", record.file->path().c_str());
    record.file->Discard();
    record.Reset();
    return;
  }
  if (record.ctx != nullptr && record.headerWritten && record.failed == 0) {
    // A held packet the file refuses fails the trailer too; the file keeps its whole tags.
    WriteHeldLocked(record, true);
    int error = av_write_trailer(record.ctx.get());
    if (error < 0) {
      SC_LOG_DEBUG(kMethod, "record trailer not written: %s", AvErrorText(error).c_str());
    }
  }
  EndFailuresLocked(record);
  if (record.file != nullptr) {
    if (int error = record.file->Close(); error < 0 && !record.failures.logged) {
      SC_LOG_DEBUG(kMethod, "record file not written: %s", AvErrorText(error).c_str());
    }
  }
  record.Reset();
}

void RtmpStreamer::FinishAllRecordsLocked() {
  for (std::unique_ptr<Output>& record : ending_) FinishRecordLocked(*record);
  ending_.clear();
  if (record_ != nullptr) FinishRecordLocked(*record_);
  record_.reset();
  recording_ = false;
}

void RtmpStreamer::SendWhatWaits() {
  // A server that takes nothing for this long is not waited for.
  constexpr auto kStallMs = std::chrono::milliseconds(100);
  constexpr auto kPollMs = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kStopSendMs;
  int64_t written = handled_.load();
  auto progressed = std::chrono::steady_clock::now();
  for (;;) {
    bool pictures = false;
    {
      std::lock_guard lock(videoLock_);
      pictures = !videoQueue_.empty();
    }
    if (!pictures && pcm_.Bytes() < kAudioBlockBytes) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || now - progressed >= kStallMs) return;
    std::this_thread::sleep_for(kPollMs);
    if (handled_.load() != written) {
      written = handled_.load();
      progressed = std::chrono::steady_clock::now();
    }
  }
}

int RtmpStreamer::Stop() {
  if (!running_) return 0;
  SendWhatWaits();
  // A write that waits on a stalled server is broken off once the grace has passed; the send
  // threads then see the cleared run flag.
  abort_ = true;
  running_ = false;
  CutDeadline(live_, kStopGraceMs);
  StopThreads();
  abort_ = false;
  {
    std::lock_guard lock(outputLock_);
    CloseLiveLocked();
    FinishAllRecordsLocked();
  }
  {
    std::lock_guard lock(videoLock_);
    SC_LOG_DEBUG("RtmpStreamer::Stop",
                 "pictures: %lld pushed, %lld sent, %lld dropped while the encoder was behind, "
                 "%lld left at the stop",
                 static_cast<long long>(pictures_.pushed), static_cast<long long>(pictures_.sent),
                 static_cast<long long>(pictures_.behind),
                 static_cast<long long>(videoQueue_.size()));
  }
  Drain();
  return 0;
}

void RtmpStreamer::StopThreads() {
  {
    std::lock_guard lock(videoLock_);  // no wakeup lost between the thread's check and its wait
  }
  videoPushed_.notify_all();
  pcm_.WakeWaiters();
  if (audioThread_.joinable()) audioThread_.join();
  if (videoThread_.joinable()) videoThread_.join();
}

int RtmpStreamer::PushVideo(const void* data, unsigned size, int64_t pts) {
  if (data == nullptr || size == 0) return -1;
  auto* bytes = static_cast<uint8_t*>(malloc(size));
  if (bytes == nullptr) return -1;
  memcpy(bytes, data, size);
  Item item(new EncodeBuffer);
  item->data = bytes;
  item->size = static_cast<int>(size);
  item->pts = pts;
  size_t length;
  {
    std::lock_guard lock(videoLock_);
    // Full: the oldest picture goes, the newest is what a viewer wants.
    if (videoQueue_.size() >= kMaxQueuedPictures) {
      videoQueue_.pop_front();
      ++pictures_.behind;
    }
    ++pictures_.pushed;
    lastPushedPts_ = pts;
    videoQueue_.push_back(std::move(item));
    length = videoQueue_.size();
  }
  videoPushed_.notify_one();
  DataAnalysis::Instance()->m_QueueSum.fetch_add(static_cast<int>(length));
  return static_cast<int>(length);
}

int RtmpStreamer::PushAudio(const void* data, int size, int64_t pts) {
  BufferDef* item = size > 0 ? BufferDef::Copy(data, size, pts) : nullptr;
  if (item == nullptr) return -1;
  int before = static_cast<int>(pcm_.Count());
  pcm_.Push(item);
  // Full: the oldest sound goes, so what is sent stays close to live.
  while (pcm_.Bytes() > kMaxQueuedPcmBytes) BufferDef::Free(pcm_.Pop());
  return before;
}

void RtmpStreamer::Drain() {
  std::deque<Item> pictures;
  {
    std::lock_guard lock(videoLock_);
    pictures.swap(videoQueue_);
  }
  pcm_.Clear();
}

void RtmpStreamer::VideoSendLoop() {
  while (running_) {
    Item item;
    bool keyRequested = false;
    {
      std::unique_lock lock(videoLock_);
      videoPushed_.wait_for(lock, kVideoIdleWait,
                            [this] { return !running_ || !videoQueue_.empty(); });
      if (!running_) break;
      if (videoQueue_.empty()) continue;
      item = std::move(videoQueue_.front());
      videoQueue_.pop_front();
      keyRequested = keyWanted_ && item->pts >= keyFromPts_;
      if (keyRequested) keyWanted_ = false;
    }
    if (keyRequested) videoEncoder_->RequestKeyFrame();
    EncodeBuffer* raw = item.get();
    const bool encoded = raw->data != nullptr && videoEncoder_->EncodeFrame(&raw) > 0;
    if (encoded) SendFrame(item.get(), videoIndex_);
    handled_.fetch_add(1);
    std::lock_guard lock(videoLock_);
    if (encoded) ++pictures_.sent;
    // Behind: every second waiting picture is dropped unencoded, so latency stays low.
    if (!videoQueue_.empty()) {
      videoQueue_.pop_front();
      ++pictures_.behind;
    }
  }
}

void RtmpStreamer::AudioSendLoop() {
  while (running_) {
    EncodeBuffer item;
    int64_t pts = 0;
    if (pcm_.Read(&item, kAudioBlockBytes, &pts) != kAudioBlockBytes) {
      pcm_.WaitForBytes(kAudioBlockBytes, kAudioIdleWait, &running_);
      continue;
    }
    item.pts = pts;
    EncodeBuffer* raw = &item;
    if (audioEncoder_->EncodeFrame(&raw) > 0) SendFrame(&item, audioIndex_);
    free(item.data);  // null once the encoder took the bytes
    handled_.fetch_add(1);
  }
}

int RtmpStreamer::SendFrame(EncodeBuffer* item, int index) {
  static constexpr const char* kMethod = "RtmpStreamer::SendFrame";
  if (item == nullptr || item->packet == nullptr) return -1;
  Kind kind;
  if (index >= 0 && index == videoIndex_) {
    kind = kVideo;
  } else if (index >= 0 && index == audioIndex_) {
    kind = kAudio;
  } else {
    SC_LOG_DEBUG(kMethod, "unknow stream index");
    return -1;
  }
  const AVPacket& packet = *item->packet;
  const AVRational from = codecs_[kind]->time_base;
  DataAnalysis* stats = DataAnalysis::Instance();

  WriteResult live;
  int liveError = 0;
  int recordError = 0;
  std::vector<std::shared_ptr<const RecordFile::DiskPush>> diskPushes;
  {
    std::lock_guard lock(outputLock_);
    live = WritePacketLocked(live_, packet, kind, from, &liveError);
    // Stop's own abort is no failure; anything else on the way out is a lost connection.
    if (live == WriteResult::kFailed && !abort_) NoteFailureLocked(live_, index, liveError);
    if (live == WriteResult::kWritten || live == WriteResult::kFailed) {
      (kind == kVideo ? stats->Video_Sum : stats->Audio_Sum).fetch_add(1);
      if (kind == kVideo) {
        stats->AddVideoBytes(packet.size);
      } else {
        stats->AddAudioBytes(packet.size);
      }
      if (AVStream* video = live_.streams[kVideo]) stats->SetFrameCount(int(video->nb_frames));
    }
    for (auto it = ending_.begin(); it != ending_.end();) {
      Output& record = **it;
      // A file switched off has been said to be done: its own failure is only logged.
      if (RecordTakesLocked(record, packet, kind)) RecordLocked(record, packet, kind, from, index);
      if (record.diskPush != nullptr) diskPushes.push_back(std::move(record.diskPush));
      it = record.ctx == nullptr ? ending_.erase(it) : it + 1;  // finished
    }
    if (record_ != nullptr) {
      recordError = RecordLocked(*record_, packet, kind, from, index);
      if (record_->diskPush != nullptr) diskPushes.push_back(std::move(record_->diskPush));
      if (recordError < 0) {
        // The recording ends as if switched off; live goes on.
        record_.reset();
        recording_ = false;
      }
    }
  }
  // The disk is slow at times: nobody waiting for the output lock waits for it.
  for (const auto& push : diskPushes) push->Start();
  if (recordError < 0) ReportRecordFailure(recordError);

  if (live == WriteResult::kStale) {
    // The muxer would refuse it; that is no sign of a lost connection.
    if (stalePackets_.fetch_add(1) == 0) {
      SC_LOG_DEBUG(kMethod, "stream index %d: time stamp %lld below the previous one, dropped",
                   index, static_cast<long long>(packet.dts));
    }
  } else if (live == WriteResult::kFailed && !abort_) {
    (kind == kVideo ? stats->Video_Failed : stats->Audio_Failed).fetch_add(1);
    if (g_connectFailedArmed.exchange(false) && notify_ != nullptr) {
      notify_->OnStatus(kStatusError, StatusCode::kConnectFailed);
    }
  }
  return 0;
}

RtmpStreamer::WriteResult RtmpStreamer::WritePacketLocked(Output& output, const AVPacket& packet,
                                                          Kind kind, AVRational from, int* error) {
  AVStream* stream = output.streams[kind];
  if (output.ctx == nullptr || !output.headerWritten || stream == nullptr) {
    return WriteResult::kSkipped;
  }
  AvPacketPtr copy(av_packet_clone(&packet));
  if (copy == nullptr) {
    *error = AVERROR(ENOMEM);
    return WriteResult::kFailed;
  }
  copy->stream_index = stream->index;
  av_packet_rescale_ts(copy.get(), from, stream->time_base);
  if (copy->dts != AV_NOPTS_VALUE) {
    if (copy->dts < output.lastDts[kind]) return WriteResult::kStale;
    output.lastDts[kind] = copy->dts;
  }
  if (!output.isRecord) {
    SetDeadline(output, kWriteDeadlineMs);
    // Stop may have cut the deadline just before the line above set it anew.
    if (abort_) CutDeadline(output, kStopGraceMs);
  }
  // The live stream's muxer interleaves; a record file's packets come here in time order already.
  int result = output.isRecord ? av_write_frame(output.ctx.get(), copy.get())
                               : av_interleaved_write_frame(output.ctx.get(), copy.get());
  // What the muxer wrote of a record file goes on to the disk.
  if (result >= 0 && output.file != nullptr) {
    result = output.file->Written();
    if (auto push = output.file->DiskPushDue()) output.diskPush = std::move(push);
  }
  if (result < 0) {
    *error = result;
    return WriteResult::kFailed;
  }
  return WriteResult::kWritten;
}

int RtmpStreamer::RecordLocked(Output& record, const AVPacket& packet, Kind kind, AVRational from,
                               int index) {
  if (record.ctx == nullptr || !record.headerWritten || record.streams[kind] == nullptr) return 0;
  AvPacketPtr copy(av_packet_clone(&packet));
  int error = copy != nullptr ? 0 : AVERROR(ENOMEM);
  const int64_t stamp = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
  if (error == 0 && stamp != AV_NOPTS_VALUE) {
    const int64_t ms = av_rescale_q(stamp, from, kMs);
    std::deque<HeldPacket>& sound = record.held[kAudio];
    bool take = true;
    if (!record.started && kind == kVideo) {
      // A record file begins with a key picture, at time 0.
      const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0 && packet.pts != AV_NOPTS_VALUE &&
                       packet.pts >= record.startAt;
      take = key;
      if (key) {
        record.started = true;
        record.offset = stamp;
        // The sound that waited for it goes in from its time on.
        while (!sound.empty() && sound.front().ms < ms) sound.pop_front();
      }
    } else if (!record.started && record.streams[kVideo] == nullptr) {
      record.started = true;  // sound alone begins with its first packet
      record.offset = stamp;
    } else if (!record.started) {
      // Sound that comes before the file's first picture (its encoder is behind) waits for it,
      // as far back as sound lags pictures; sound from before the switch never goes in.
      take = record.startAt == INT64_MIN || packet.pts >= record.startAt;
      while (!sound.empty() && ms - sound.front().ms > kRecordOrderWaitMs.count()) {
        sound.pop_front();
      }
    }
    if (take) {
      record.held[kind].push_back({std::move(copy), ms, std::chrono::steady_clock::now()});
      record.newestMs[kind] = std::max(record.newestMs[kind], ms);
    }
  }
  if (error == 0) error = WriteHeldLocked(record, false);
  if (error == 0) return 0;
  if (!record.failures.logged) NoteFailureLocked(record, index, error);
  record.failed = error;
  FinishRecordLocked(record);
  return error;
}

int RtmpStreamer::WriteHeldLocked(Output& record, bool all) {
  if (!record.started) return 0;
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    std::deque<HeldPacket>& pictures = record.held[kVideo];
    std::deque<HeldPacket>& sound = record.held[kAudio];
    if (pictures.empty() && sound.empty()) return 0;
    Kind next;
    if (!pictures.empty() && !sound.empty()) {
      next = pictures.front().ms <= sound.front().ms ? kVideo : kAudio;
    } else {
      next = pictures.empty() ? kAudio : kVideo;
      const Kind other = next == kVideo ? kAudio : kVideo;
      const HeldPacket& first = record.held[next].front();
      // The other kind comes in time order: once it has reached this time, nothing of it will
      // come before.
      const bool reached = record.streams[other] == nullptr || record.newestMs[other] >= first.ms;
      if (!all && !reached && now - first.since < kRecordOrderWaitMs) return 0;
    }
    HeldPacket item = std::move(record.held[next].front());
    record.held[next].pop_front();
    int error = 0;
    const AVRational from = codecs_[next]->time_base;
    AVPacket& packet = *item.packet;
    if (packet.pts != AV_NOPTS_VALUE) packet.pts -= record.offset;
    if (packet.dts != AV_NOPTS_VALUE) packet.dts -= record.offset;
    if (packet.dts < 0) continue;  // sound from before the file's first picture
    if (WritePacketLocked(record, packet, next, from, &error) == WriteResult::kFailed) {
      return error;
    }
  }
}

void RtmpStreamer::ReportRecordFailure(int error) {
  SC_LOG_DEBUG("RtmpStreamer::EnableRecordFile", "recording stopped: %s",
               AvErrorText(error).c_str());
  if (notify_ == nullptr) return;
  const std::string text =
      FormatString(StatusCode::kRecordFailedFormat, AvErrorText(error).c_str());
  notify_->OnStatus(kStatusError, text.c_str());
}

void RtmpStreamer::NoteFailureLocked(Output& output, int index, int error) {
  static constexpr const char* kMethod = "RtmpStreamer::SendFrame";
  FailureLog& failures = output.failures;
  const uint64_t now = clock_->NowMs();
  if (failures.logged && now < failures.nextLineMs) {
    ++failures.unlogged;
    return;
  }
  if (!failures.logged) {
    SC_LOG_DEBUG(kMethod, "stream index %d writer frame failed! :%s", index,
                 AvErrorText(error).c_str());
  } else {
    SC_LOG_DEBUG(
        kMethod,
        "stream index %d writer frame failed! :%s (%lld writes failed since the last line)", index,
        AvErrorText(error).c_str(), static_cast<long long>(failures.unlogged + 1));
  }
  failures.logged = true;
  failures.unlogged = 0;
  failures.nextLineMs = now + kFailureLogEveryMs;
}

void RtmpStreamer::EndFailuresLocked(Output& output) {
  if (output.failures.unlogged > 0) {
    SC_LOG_DEBUG("RtmpStreamer::SendFrame", "%lld more writes failed after the last line",
                 static_cast<long long>(output.failures.unlogged));
  }
  output.failures.unlogged = 0;
}
