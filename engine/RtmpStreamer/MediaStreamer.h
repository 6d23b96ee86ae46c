// The output stage's operations as the encoder facade drives them. Every operation here is called
// on the facade's caller thread; an implementation's own send threads stay behind it.
#pragma once

struct AVCodecContext;
struct AVFormatContext;
class EncodeAAC;
class EncodeH264;

class MediaStreamer {
 public:
  virtual ~MediaStreamer() = default;
  // Prepares the output for the publish address; 0 or -1.
  virtual int InitStreamer(const char* url) = 0;
  // The record file's path (copied); always 0.
  virtual int SetRecordFile(const char* path) = 0;
  // Opens (true) or finishes (false) a record file; 0, -1 without a path, or the FFmpeg error.
  virtual int EnableRecordFile(bool on) = 0;
  // The encoders, borrowed until the streamer is destroyed; 0, or -1 for null (stored all the
  // same).
  virtual int SetAudioEncoder(EncodeAAC* encoder) = 0;
  virtual int SetVideoEncoder(EncodeH264* encoder) = 0;
  // Adds a stream for the codec context to one of this streamer's outputs; its index, or -1.
  virtual int AddStream(AVFormatContext* output, AVCodecContext* codec) = 0;
  // Connects, writes the stream header and starts sending; 0 or a negative FFmpeg error.
  virtual int StartPublish() = 0;
  // Ends sending and closes the outputs; always 0.
  virtual int Stop() = 0;
};
