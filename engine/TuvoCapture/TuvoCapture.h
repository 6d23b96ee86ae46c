// TuvoCapture: a media file played as a live picture and sound source. FFmpeg reads and decodes
// the file's best video and audio streams; pictures pass a constant-frame-rate filter and are
// fitted, centred on black, into the output size (24-bit B, G, R, rows top-down); sound becomes
// 44100 Hz stereo 16-bit PCM. The decode thread (the CTVThread worker) reads and decodes ahead,
// as far as the delivery queues take; the delivery thread (DeliveryQueue) paces each item by its
// stamp and hands it to the listener in time-stamp order. A loop, a seek and a jump in the file's
// stamps each start a new pass on the delivery queue's time line. The operations run on the
// owner's thread; the
// listener is called on the decode thread (the end of the file, messages) and on the delivery
// thread (pictures and sound). Only from the end-of-file callback may it call back into the
// source: Stop, then Play, there plays the file again from its start.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Clock.h"
#include "engine/ScaleToFit.h"
#include "engine/TVThread.h"
#include "engine/TuvoCapture/DeliveryQueue.h"
#include "engine/TuvoCapture/FilterGraph.h"
#include "engine/TuvoCapture/ITuvoCapture.h"
#include "platform/ffmpeg/FFmpegHandles.h"

class TuvoCapture final : public ITuvoCapture, public CTVThread {
 public:
  enum State : int {
    kNew = 0,
    kFailed = 4,  // the file could not be opened: Play refuses
    kOpened = 15,
    kPlaying = 8,
    kPaused = 16,
    kStopped = 32,
  };

  // The export's signature; the two unused ints are kept for the callers' sake.
  static ITuvoCapture* Create(ITuvoCaptureNotify* notify, const char* path, int width, int height,
                              int unused1, int unused2, int fps);

  // Opens path (UTF-8, a local file) for pictures fitted into width x height at fps. clock: what
  // pictures and sound are paced by (on the delivery thread); null for the system's monotonic
  // clock.
  TuvoCapture(ITuvoCaptureNotify* notify, const char* path, int width, int height, int fps,
              IClock* clock = nullptr);
  ~TuvoCapture() override;
  TuvoCapture(const TuvoCapture&) = delete;
  TuvoCapture& operator=(const TuvoCapture&) = delete;

  // ITuvoCapture (owner's thread).
  bool Play() override;
  bool Pause() override;
  bool Stop() override;
  bool GetDuration(int64_t* first, int64_t* seconds) override;
  // Goes to the whole second at or before ms (from the file's start), carried out by the decode
  // thread before its next read; pictures and sound go on from there.
  bool Seek(int64_t ms) override;
  int64_t GetPos() override;
  void SetLoop(bool loop) override;
  void Release() override;

  // Fits the file's pictures into a new box; returns the fitted height. Applies from the next
  // start of decoding (Play after Stop) on.
  virtual int SetOutputSize(int width, int height);

  int GetState() const { return state_; }

 protected:
  int ThreadProcMain() override;

 private:
  struct Decoder {
    int index = -1;
    AVStream* stream = nullptr;
    AvCodecContextPtr context;
  };
  // The output box and the picture's place in it, as the next decoding run uses them.
  struct Box {
    int width = 0, height = 0;
    FitPlacement fitted;
  };
  // What a run's picture conversion was made for; a frame of another shape gets a new scaler.
  struct ScalerKey {
    int width = 0, height = 0, format = -1;
    FitPlacement fitted;
    bool operator==(const ScalerKey&) const = default;
  };

  // Constructor: opens the file and both decoders; false (reported) when it cannot be played.
  bool initFFmpeg();
  bool OpenDecoder(AVMediaType type, Decoder* decoder, const char* openError);
  // Builds the frame-rate filter for the video decoder as it stands. False (reported) on failure.
  bool init_filters();
  // Reports a message to the log and the listener.
  void notyError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Decode thread.
  // Starts a pass afresh for both kinds: the decoders forget what they held, a new frame-rate
  // filter, a new resampler.
  bool RestartPass(bool flushDecoders);
  // Closes the current pass of a kind with its end mark.
  void EndPass(DeliveryQueue::Kind kind);
  // An item of kind stamped ms is decoded: true when it starts a new pass of its kind (call
  // NextPass after ending the current one), because the stamps jumped or the other kind has
  // already started its next pass close to ms.
  bool BreaksPass(DeliveryQueue::Kind kind, int64_t ms) const;
  void NextPass(DeliveryQueue::Kind kind, int64_t ms);
  // Carries out a pending seek. False when the thread is to end.
  bool DoSeek(int64_t targetMs);
  // Back to the start of the file for the next loop; false when that fails.
  bool SeekToStart();
  // The file read from its start again; false (logged) when it cannot be sought.
  bool Rewind();
  // A new run of the thread after a Stop: back to the first item not yet shown.
  void SeekToResume();
  void DecodePacket(Decoder& decoder, const AVPacket* packet);
  // The decoders' and the filter's last frames at the end of the file.
  void Drain();
  void FilterPicture(AVFrame* frame);  // null: the end of the pictures
  bool QueuePicture(const AVFrame* frame);
  bool QueueSound(const AVFrame* frame);
  bool Convert(const AVFrame* frame, std::vector<uint8_t>* pcm);
  // True when an item being made should be dropped: the source stops or a seek waits.
  bool Interrupted() const;
  // Delivery thread.
  void Deliver(const DeliveryQueue::Item& item);

  ITuvoCaptureNotify* const notify_;
  IClock* const clock_;
  const int fps_;
  std::string path_;

  // Set up by the constructor; afterwards used by the decode thread only.
  AvInputPtr input_;
  Decoder video_, audio_;
  int pictureWidth_ = 0, pictureHeight_ = 0;
  int64_t durationUs_ = AV_NOPTS_VALUE;
  int64_t startUs_ = AV_NOPTS_VALUE;
  PictureFilterGraph graph_;

  std::mutex boxMu_;
  Box box_;  // guarded by boxMu_

  std::atomic<int> state_{kNew};
  std::atomic<bool> loop_{false};
  std::atomic<int64_t> seekMs_{-1};     // a seek waiting for the decode thread; -1: none
  std::atomic<int64_t> positionMs_{0};  // the time stamp of the last picture handed on
  // The stamp of the last picture handed on in this run of the threads; -1: none yet.
  std::atomic<int64_t> shownMs_{-1};
  // Where the next run of the threads starts reading (the file's stamps, ms): reading ahead has
  // gone further than what was shown. -1: the start of the file. Owner's thread (Stop) and the
  // decode thread, which never run at once.
  int64_t resumeMs_ = -1;

  // Decode thread only.
  Box run_;                      // the box of this decoding run
  bool readBefore_ = false;      // the file was read before
  int64_t firstPacketPos_ = -1;  // the byte where the file's first packet starts; -1: unknown
  int64_t skipBeforeMs_ = -1;    // after a seek: items stamped earlier are dropped
  int lastSinkResult_ = 0;       // the last result of reading the filter's sink
  AvFramePtr decoded_, filtered_;
  SwsContextPtr scaler_;
  ScalerKey scalerKey_;
  SwrContextPtr resampler_;
  AVChannelLayout resamplerLayout_{};
  int resamplerFormat_ = -1, resamplerRate_ = 0;
  std::vector<uint8_t> pcm_;
  bool ended_ = false;  // the last run played the file to its end
  // Each kind's pass on the delivery queue's time line (by DeliveryQueue::Kind), where the pass
  // started, and the stamp its next item should have: the last picture's, where the last sound
  // block ends. -1: none yet.
  uint32_t pass_[2] = {0, 0};
  int64_t passStartMs_[2] = {-1, -1};
  int64_t expectMs_[2] = {-1, -1};
  int64_t lastPictureEndTs_ = AV_NOPTS_VALUE;  // where the last picture ends, in its time base
  int64_t filterOriginTs_ = AV_NOPTS_VALUE;    // the stamp the filter counts from
  int64_t pictureEndMs_ = -1;  // where the last queued picture ends; -1: none queued

  DeliveryQueue queue_;
};
