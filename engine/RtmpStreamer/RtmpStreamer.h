// The engine's output stage: an FLV output on the RTMP publish address and, while recording, a
// second FLV output on a local file. Set up, started, stopped and switched by the facade on its
// caller thread; pictures are pushed from the capture paths and sound from the mixing thread; a
// video-send and an audio-send thread encode and write them under one output lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/Clock.h"
#include "engine/PcmPacketQueue.h"
#include "engine/RtmpStreamer/EncodeBuffer.h"
#include "engine/RtmpStreamer/MediaStreamer.h"
#include "engine/RtmpStreamer/RecordFile.h"
#include "platform/ffmpeg/FFmpegHandles.h"
#include "platform/sysinfo/HostLookup.h"

class IVornManagerNotify;

class RtmpStreamer final : public MediaStreamer {
 public:
  // notify (borrowed, may be null) hears of a lost connection, at most once per loaded engine, and
  // of each record file that ends on error; on the thread that met it (a send thread, or the
  // caller of EnableRecordFile or StartPublish), with no lock of the streamer held.
  explicit RtmpStreamer(IVornManagerNotify* notify);
  ~RtmpStreamer() override;
  RtmpStreamer(const RtmpStreamer&) = delete;
  RtmpStreamer& operator=(const RtmpStreamer&) = delete;

  // Only "rtmp://" and "rtmps://" addresses are published (-1 for any other). Only the first
  // successful call acts; later ones return 0.
  int InitStreamer(const char* url) override;
  int SetRecordFile(const char* path) override;
  // Switched on before publishing, recording is only remembered and begins with publishing. Each
  // record file starts at a key picture with time stamps from 0: switched on while live, it asks
  // the picture encoder for one at the picture on screen at the switch (the newest waiting, else
  // the next; the live stream gets it too), so the file starts within a picture of the switch, its
  // sound with its pictures. A record file never replaces an existing file: when the path exists,
  // "<seconds since 1970>.flv" in the same folder is used (with "-1", "-2", ... when that exists
  // too). A record file that fails leaves the live stream untouched: one that cannot be opened, or
  // whose write fails while live (a full disk), ends there (its whole tags kept, its header true),
  // and the notify hears StatusCode::kRecordFailedFormat with the system's reason. Switched off
  // while live, the file ends with the newest picture pushed before the switch; its sound, which
  // comes from the inputs later than the pictures of the same instant, goes on into it until it
  // reaches that picture (at most kRecordEndWaitMs), and then the file is finished; also when
  // recording is switched on again meanwhile. A file that got no picture at all is removed. Sound
  // and pictures go into the file by time, each as soon as the other has reached it (a kind that
  // stops coming is waited for at most kRecordOrderWaitMs), and reach the file on disk within
  // RecordFile::kWriteThroughMs after that, as whole tags: a killed process leaves a playable file
  // whose sound and pictures end together.
  int EnableRecordFile(bool on) override;
  int SetAudioEncoder(EncodeAAC* encoder) override;
  int SetVideoEncoder(EncodeH264* encoder) override;
  int AddStream(AVFormatContext* output, AVCodecContext* codec) override;
  // A streamer publishes once: a second call fails with AVERROR(EINVAL). The publish host is
  // looked up within the connect deadline: AVERROR(ETIMEDOUT) when the resolver does not answer
  // in time, AVERROR(EIO) when the name is unknown.
  int StartPublish() override;
  // How the publish host is looked up: the system's resolver, shared by every streamer of the
  // process so that one host is never looked up twice at a time, unless a test hands in another.
  // Before StartPublish.
  void SetHostLookups(std::shared_ptr<platform::SharedHostLookups> lookups) {
    hostLookups_ = std::move(lookups);
  }
  // The clock that spaces the log lines of repeated write failures (the process's monotonic one
  // unless a test hands in another). Before StartPublish.
  void SetClock(IClock* clock) { clock_ = clock; }
  // Bounded even when the server has stalled: network waits are interrupted and closing has a
  // deadline. What waits in the queues is sent first, for a second at most and only while the
  // server takes it.
  int Stop() override;

  // A copy of one picture (width x height x 3 bytes) for the video-send thread; the queue's length
  // after the push. When kMaxQueuedPictures wait already, the oldest is dropped.
  int PushVideo(const void* data, unsigned size, int64_t pts);
  // A copy of sound bytes for the audio-send thread; the count of queued blocks before the push, or
  // -1 for no bytes. Beyond kMaxQueuedPcmBytes the oldest blocks are dropped.
  int PushAudio(const void* data, int size, int64_t pts);
  // Empties both queues.
  void Drain();

  bool OutputInitialised() const { return outputInitialised_.load(); }
  bool Running() const { return running_.load(); }
  // A record file is open.
  bool Recording() const { return recording_.load(); }
  // Packets not written because their time stamp fell below their stream's previous one.
  int64_t StalePackets() const { return stalePackets_.load(); }

  // Bounds of the queues: a few seconds of pictures (a 1080p picture is 6 MB) and of sound, enough
  // to ride out one stalled write without holding unbounded memory.
  static constexpr size_t kMaxQueuedPictures = 30;
  static constexpr int64_t kMaxQueuedPcmBytes = 5 * 44100 * 2 * 2;
  // Once an output's writes fail they fail packet after packet (a server gone: about 70 a second):
  // the first failure is logged at once, then one line at most this often, with the count since.
  static constexpr uint64_t kFailureLogEveryMs = 5000;

 private:
  enum Kind { kVideo = 0, kAudio = 1 };
  enum class WriteResult { kWritten, kSkipped, kStale, kFailed };

  // What FFmpeg's interrupt callback reads while it waits on the network: the current operation's
  // deadline (steady clock, nanoseconds; 0 for none), which Stop may bring forward.
  struct Interrupter {
    std::atomic<int64_t> deadline{0};
  };

  // An encoded packet a record file holds until it goes in by time.
  struct HeldPacket {
    AvPacketPtr packet;  // codec time base, not yet moved to the file's 0
    int64_t ms;          // its time, milliseconds
    std::chrono::steady_clock::time_point since;
  };

  // An output's failed writes and the log lines they have had.
  struct FailureLog {
    int64_t unlogged = 0;     // failures since the last line
    uint64_t nextLineMs = 0;  // no line before this (clock_), once a failure was logged
    bool logged = false;
  };

  // One FLV output with its own streams, so that opening or finishing a record file never touches
  // the live output's streams.
  struct Output {
    Interrupter interrupt;  // outlives ctx: closing a connection still calls it
    // A record file: what the muxer writes goes through it to disk (its I/O context is ctx's, so
    // it outlives ctx).
    std::unique_ptr<RecordFile> file;
    AvOutputPtr ctx;
    bool headerWritten = false;
    AVStream* streams[2] = {nullptr, nullptr};    // by Kind
    int64_t lastDts[2] = {INT64_MIN, INT64_MIN};  // by Kind, in the stream's time base
    FailureLog failures;
    // Record file: packets wait for the first key picture from startAt on, whose time becomes the
    // file's 0.
    bool isRecord = false;
    bool started = false;
    int64_t startAt = INT64_MIN;  // codec time base
    int64_t offset = 0;           // codec time base
    // Record file switched off: pictures up to endAt still go in, sound until it reaches endAt
    // (reached, by Kind) or until endBy; then it is finished.
    bool ending = false;
    int64_t endAt = INT64_MAX;  // codec time base
    bool reached[2] = {false, false};
    std::chrono::steady_clock::time_point endBy;
    // Record file: packets taken for it wait here until they go in by time (by Kind, each in the
    // order taken, which is its time order); before the file has started only sound waits, for
    // the first picture. newestMs is the latest time taken of each kind (milliseconds).
    std::deque<HeldPacket> held[2];
    int64_t newestMs[2] = {INT64_MIN, INT64_MIN};
    int failed = 0;  // the error that ended the record file, once a write failed
    // Record file: what it wrote asks for the disk to be written to, once the lock is released.
    std::shared_ptr<const RecordFile::DiskPush> diskPush;

    // Closes and frees the context (and the record file) and forgets its streams; the kind of
    // output stays.
    void Reset();
  };

  struct ItemFree {
    void operator()(EncodeBuffer* item) const;
  };
  using Item = std::unique_ptr<EncodeBuffer, ItemFree>;

  static int InterruptCallback(void* opaque);
  static void SetDeadline(Output& output, int64_t milliseconds);
  // Brings the deadline forward to at most `milliseconds` from now; never pushes it back.
  static void CutDeadline(Output& output, int64_t milliseconds);

  // Sends one encoded item to the outputs; index is the live output's stream index.
  int SendFrame(EncodeBuffer* item, int index);
  // Opens the publish connection and writes its header; the connection is closed again on failure.
  int WriteHead();
  // Looks the publish host up before FFmpeg does, whose own lookup no deadline can interrupt: 0
  // once the resolver has answered for it before the deadline, else the connect failure.
  int LookUpPublishHost(std::chrono::steady_clock::time_point deadline);
  WriteResult WritePacketLocked(Output& output, const AVPacket& packet, Kind kind, AVRational from,
                                int* error);
  // Logs a failed write of the output: the first at once, then at most every kFailureLogEveryMs.
  // Under outputLock_.
  void NoteFailureLocked(Output& output, int index, int error);
  // Logs the failures not logged yet, as the output closes. Under outputLock_.
  void EndFailuresLocked(Output& output);
  // Opens a record file as record_ and writes its header; on failure nothing of it stays. Under
  // outputLock_.
  int OpenRecordLocked();
  // Writes what a record file holds, its trailer, and closes it; at most once per file. A file
  // that never got its first picture is removed. Under outputLock_.
  void FinishRecordLocked(Output& record);
  // Finishes the open record file and those still ending. Under outputLock_.
  void FinishAllRecordsLocked();
  // Whether a packet goes into a record file that is ending; finishes the file once both kinds
  // have reached its end, or its time is up. Under outputLock_.
  bool RecordTakesLocked(Output& record, const AVPacket& packet, Kind kind);
  // Takes a copy of one packet for a record file and writes what is then due; a failed write
  // finishes the file (logged once) and is returned. Under outputLock_.
  int RecordLocked(Output& record, const AVPacket& packet, Kind kind, AVRational from, int index);
  // Writes the packets a record file holds by time while the other kind has reached them, or has
  // been waited for long enough, or all of them. 0 or the error of a failed write. Under
  // outputLock_.
  int WriteHeldLocked(Output& record, bool all);
  // Tells the notify that the open record file ended on error. Without outputLock_.
  void ReportRecordFailure(int error);
  // Closes the live output's connection (trailer first when its header went out). Under
  // outputLock_.
  void CloseLiveLocked();
  void StopThreads();
  // Stop: lets the send threads take what waits in the queues while they make headway.
  void SendWhatWaits();
  void VideoSendLoop();
  void AudioSendLoop();

  IVornManagerNotify* const notify_;
  bool networkInitialised_ = false;

  // Caller's thread only (before the send threads start, or after they ended).
  std::string url_;
  std::string recordPath_;
  EncodeAAC* audioEncoder_ = nullptr;
  EncodeH264* videoEncoder_ = nullptr;
  AVCodecContext* codecs_[2] = {nullptr, nullptr};  // by Kind; the live streams' codecs
  int videoIndex_ = -1;
  int audioIndex_ = -1;
  bool published_ = false;
  std::shared_ptr<platform::SharedHostLookups> hostLookups_ = platform::SharedSystemHostLookups();
  IClock* clock_ = &SystemClock();
  std::thread videoThread_;
  std::thread audioThread_;

  std::atomic<bool> outputInitialised_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> abort_{false};          // Stop is under way: writes get only the stop grace
  std::atomic<bool> recording_{false};      // a record file is open
  std::atomic<bool> recordPending_{false};  // switched on before publishing
  std::atomic<int64_t> stalePackets_{0};
  std::atomic<int64_t> handled_{0};  // items the send threads have taken out of their queues

  // Serialises every write and the opening and finishing of both outputs.
  std::mutex outputLock_;
  Output live_;  // guarded by outputLock_ once the send threads run
  // The open record file (null while not recording), and files switched off that still wait for
  // the sound of their last pictures (at most kMaxEndingRecords; each for kRecordEndWaitMs at
  // most). Guarded by outputLock_.
  std::unique_ptr<Output> record_;
  std::vector<std::unique_ptr<Output>> ending_;

  std::mutex videoLock_;
  std::condition_variable videoPushed_;
  std::deque<Item> videoQueue_;  // guarded by videoLock_
  // A new record file wants a key picture at the first picture stamped keyFromPts_ or later.
  bool keyWanted_ = false;             // guarded by videoLock_
  int64_t keyFromPts_ = INT64_MIN;     // guarded by videoLock_
  int64_t lastPushedPts_ = INT64_MIN;  // guarded by videoLock_: the newest picture pushed
  // What became of the pictures pushed while publishing, said in the log at Stop: the stream lacks
  // those dropped while the encoder was behind (every second one waiting, or the oldest of a full
  // queue) and those left waiting at the stop, and no other.
  struct PictureCounts {
    int64_t pushed = 0, sent = 0, behind = 0;
  };
  PictureCounts pictures_;  // guarded by videoLock_

  PcmPacketQueue pcm_;  // locks itself
};
