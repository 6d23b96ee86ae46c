// Base of the H.264 and AAC encoders: the encoder's lock, the codec contexts it made, its output
// packet and input frame. EncodeFrame runs on one send thread; InitEncode, Reopen, the settings
// and CodecContext may come from other threads and take the same lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/RtmpStreamer/EncodeBuffer.h"
#include "platform/ffmpeg/FFmpegHandles.h"

class MediaEncoder {
 public:
  MediaEncoder();
  virtual ~MediaEncoder();
  MediaEncoder(const MediaEncoder&) = delete;
  MediaEncoder& operator=(const MediaEncoder&) = delete;

  // Kept for the interface's layout; neither encoder has it. Throws std::logic_error.
  virtual int NotImplemented();
  // Finds, configures and opens the codec with the current settings; 0 or -1.
  virtual int InitEncode();
  // Opens a new codec context with the current settings. The old context is closed only once the
  // new one is open, so a failed reopen leaves the encoder working as before. 0 or -1.
  virtual int Reopen();
  // Encodes one item: on success its bytes are freed, data is null and packet points at the
  // encoder's output packet. Returns that packet's size (0 when the codec gave none yet). A
  // refused item keeps its bytes and gets a null packet.
  virtual int EncodeFrame(EncodeBuffer** item) = 0;
  // Closes the codec and frees the input frame; the contexts stay allocated. Always 0.
  virtual int UninitEncode();
  virtual void Release();

  // The newest codec context (null before the first successful InitEncode). The streamer builds
  // its output streams from it and reads its time base for every packet, so every context this
  // encoder made stays allocated until the encoder is destroyed: destroy the streamer first.
  AVCodecContext* CodecContext();

 protected:
  // Builds and opens a new context with the current settings; on success hands it to
  // AdoptContextLocked. Called under the lock.
  virtual int OpenLocked() = 0;

  // Makes ctx the current context; the previous one is closed (not freed). After a reopen, the
  // first packet carries the new codec header as new-extradata side data when it differs from the
  // one the stream already has, so the output writes a fresh sequence header.
  void AdoptContextLocked(AvCodecContextPtr ctx);
  AVCodecContext* CurrentLocked() const;

  // The item EncodeFrame may fill the input frame from, or null when it must return 0: no item or
  // bytes, no open codec, or a size other than `expectedSize` (refused and logged, so the reader
  // never runs past the end of a short item). A refused item keeps its bytes and a null packet.
  EncodeBuffer* AcceptLocked(EncodeBuffer** item, int64_t expectedSize, const char* method);

  // Sends the filled input frame, then takes back at most one packet into the output packet, frees
  // the item's bytes and points its packet at the output packet. Send and receive errors (EAGAIN
  // is not one: the codec simply has nothing yet) are handed back for the caller to log.
  int SendAndReceiveLocked(EncodeBuffer* item, int* sendError, int* receiveError);

  std::mutex lock_;
  AvFramePtr inputFrame_;

 private:
  bool networkInitialised_ = false;
  std::vector<AvCodecContextPtr> contexts_;  // every context made; the last one is current
  AvPacketPtr packet_;
  std::vector<uint8_t> announcedHeader_;  // codec header the stream carried before a reopen
  bool headerCheckPending_ = false;
};
