// The encoder facade behind IRtmpStreamer: owns one RTMP streamer and the H.264 and AAC encoders
// of one publishing run. Set up, started, stopped and released on the manager's host thread;
// pictures arrive from the video threads and sound from the audio thread, straight into the
// streamer's locked queues. The ready flags are written during set-up only.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/RtmpStreamer/EncodeAAC.h"
#include "engine/RtmpStreamer/EncodeH264.h"
#include "engine/RtmpStreamer/IRtmpStreamer.h"
#include "engine/RtmpStreamer/RtmpStreamer.h"

class VideoEncoder final : public IRtmpStreamer {
 public:
  // The address is copied; notify (borrowed) hears of a lost connection.
  VideoEncoder(const char* url, IVornManagerNotify* notify);
  // The factory the export and the manager use; the caller ends the object with Release.
  static IRtmpStreamer* Create(const char* url, IVornManagerNotify* notify);
  ~VideoEncoder() override;
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  int InitVideoEecoder(int width, int height, int fps, int bitrate, int gop) override;
  int InitAudioEncoder(int sampleRate, int channels, int bitrate, int bitsPerSample) override;
  int StartPublish() override;
  int Drain() override;
  int Stop() override;
  void SetVideoBitrate(int bitrate) override;
  void SetFrameRate(int fps) override;
  void SetGop(int gop) override;
  void SetMaxBFrames(int frames) override;
  void SetMinQuantizer(int q) override;
  void SetMaxQuantizer(int q) override;
  void SetMinQuantizer2(int q) override;
  void SetLowAudioBitrate(bool on) override;
  void ReopenVideoEncoder() override;
  int PushVideo(const void* data, int size, int64_t pts) override;
  int PushVideo(const void* data, int size, int64_t pts, int width, int height) override;
  int PushVideo2(const void* data, int size, int64_t pts, int width, int height) override;
  int PushAudio(const void* data, int size, int64_t pts) override;
  void Release() override;
  int SetRecordFile(const char* path) override;
  int EnableRecord(bool on) override;

  // For tests: the streamer this facade drives.
  RtmpStreamer* streamer() const { return streamer_.get(); }

 private:
  const std::string url_;
  // The encoders outlive the streamer, whose threads use them and whose streams were built from
  // their contexts: the destructor ends the streamer first.
  std::unique_ptr<EncodeH264> video_;
  std::unique_ptr<EncodeAAC> audio_;
  std::unique_ptr<RtmpStreamer> streamer_;
  std::atomic<bool> videoReady_{false};
  std::atomic<bool> audioReady_{false};
};
