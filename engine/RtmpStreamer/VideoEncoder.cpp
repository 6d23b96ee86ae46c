// The encoder facade; see VideoEncoder.h for which threads call what.
#include "engine/RtmpStreamer/VideoEncoder.h"

#include "engine/LogWriter.h"

VideoEncoder::VideoEncoder(const char* url, IVornManagerNotify* notify)
    : url_(url != nullptr ? url : ""), streamer_(std::make_unique<RtmpStreamer>(notify)) {}

IRtmpStreamer* VideoEncoder::Create(const char* url, IVornManagerNotify* notify) {
  return new VideoEncoder(url, notify);
}

VideoEncoder::~VideoEncoder() {
  // Never an encoder destroyed while a send thread may still use it.
  streamer_->Stop();
  streamer_.reset();
  video_.reset();
  audio_.reset();
}

// Refused once publishing runs. The streamer's output is set up with the address only when neither
// encoder is ready yet, so initialising the second encoder, or redoing one, leaves the output in
// place.
int VideoEncoder::InitVideoEecoder(int width, int height, int fps, int bitrate, int gop) {
  // The streamer borrows the encoder from StartPublish on; it is not replaced after that.
  if (streamer_->Running()) return -1;
  if (!videoReady_ && !audioReady_) streamer_->InitStreamer(url_.c_str());
  // Cleared before the replacement so that a failed InitEncode leaves video not ready, and
  // PushVideo and StartPublish then skip it.
  videoReady_ = false;
  // Destroys any previous H.264 encoder; this is allowed only because the running check above
  // guarantees the streamer has not borrowed it.
  video_ = std::make_unique<EncodeH264>(width, height, fps, bitrate, gop);
  int result = video_->InitEncode();
  if (result != 0) {
    SC_LOG_DEBUG("VideoEncoder::InitVideoEecoder", "InitVideoEecoder error");
    return result;
  }
  videoReady_ = true;
  return 0;
}

int VideoEncoder::InitAudioEncoder(int sampleRate, int channels, int bitrate, int bitsPerSample) {
  static constexpr const char* kMethod = "VideoEncoder::InitAudioEncoder";
  if (streamer_->Running()) return -1;
  if (!videoReady_ && !audioReady_) {
    int result = streamer_->InitStreamer(url_.c_str());
    if (result != 0) {
      SC_LOG_DEBUG(kMethod, "InitStreamer error");
      return result;
    }
  }
  // As for video, a failed InitEncode leaves audio not ready and its encoder unused by
  // StartPublish.
  audioReady_ = false;
  audio_ = std::make_unique<EncodeAAC>(bitrate, sampleRate, channels, bitsPerSample);
  int result = audio_->InitEncode();
  if (result != 0) {
    SC_LOG_DEBUG(kMethod, "InitAudioEncoder error");
    return result;
  }
  audioReady_ = true;
  return 0;
}

int VideoEncoder::StartPublish() {
  static constexpr const char* kMethod = "VideoEncoder::StartPublish";
  // Only a ready encoder is lent to the streamer; the other gets null, so for example a video-only
  // set-up publishes without sound.
  streamer_->SetVideoEncoder(videoReady_ ? video_.get() : nullptr);
  streamer_->SetAudioEncoder(audioReady_ ? audio_.get() : nullptr);
  // Without an output (a refused address) there is nothing to publish to.
  if (!streamer_->OutputInitialised() || streamer_->StartPublish() != 0) {
    SC_LOG_DEBUG(kMethod, "StartPublish error");
    // Stopped before returning -1, so a failed start leaves no half-started streamer behind.
    streamer_->Stop();
    return -1;
  }
  SC_LOG_DEBUG(kMethod, "StartPublish success!");
  return 0;
}

int VideoEncoder::Drain() {
  // The streamer's own result is not passed on: this always returns 0.
  streamer_->Drain();
  return 0;
}

int VideoEncoder::Stop() { return streamer_->Stop(); }

void VideoEncoder::SetVideoBitrate(int bitrate) {
  // Before InitVideoEecoder these setters do nothing, and the value is not kept for a later
  // encoder.
  if (video_ != nullptr) video_->SetVideoBitrate(bitrate);
}

void VideoEncoder::SetFrameRate(int fps) {
  if (video_ != nullptr) video_->SetFrameRate(fps);
}

void VideoEncoder::SetGop(int gop) {
  if (video_ != nullptr) video_->SetGop(gop);
}

void VideoEncoder::SetMaxBFrames(int frames) {
  if (video_ != nullptr) video_->SetMaxBFrames(frames);
}

void VideoEncoder::SetMinQuantizer(int q) {
  if (video_ != nullptr) video_->SetMinQuantizer(q);
}

void VideoEncoder::SetMaxQuantizer(int q) {
  if (video_ != nullptr) video_->SetMaxQuantizer(q);
}

void VideoEncoder::SetMinQuantizer2(int q) { SetMinQuantizer(q); }

void VideoEncoder::SetLowAudioBitrate(bool on) {
  if (audio_ != nullptr) audio_->SetLowAudioBitrate(on);
}

void VideoEncoder::ReopenVideoEncoder() {
  if (video_ != nullptr) video_->Reopen();
}

int VideoEncoder::PushVideo(const void* data, int size, int64_t pts) {
  // Non-positive sizes are rejected here, so the cast to unsigned below cannot wrap.
  if (!videoReady_ || size <= 0) return -1;
  return streamer_->PushVideo(data, static_cast<unsigned>(size), pts);
}

// Width and height are ignored; both overloads forward to the three-argument PushVideo.
int VideoEncoder::PushVideo(const void* data, int size, int64_t pts, int, int) {
  return PushVideo(data, size, pts);
}

int VideoEncoder::PushVideo2(const void* data, int size, int64_t pts, int, int) {
  return PushVideo(data, size, pts);
}

int VideoEncoder::PushAudio(const void* data, int size, int64_t pts) {
  if (!audioReady_) return -1;
  return streamer_->PushAudio(data, size, pts);
}

// Ends the object; the caller's pointer must not be used afterwards.
void VideoEncoder::Release() { delete this; }

int VideoEncoder::SetRecordFile(const char* path) {
  // Recording needs both encoders ready; otherwise the path is not passed on and -1 is returned.
  if (!videoReady_ || !audioReady_) return -1;
  streamer_->SetRecordFile(path);
  return 0;
}

int VideoEncoder::EnableRecord(bool on) {
  if (!videoReady_ || !audioReady_) return -1;
  return streamer_->EnableRecordFile(on);
}
