// A locked ring of three seconds of engine PCM (44100 Hz, 2 channels, 16 bit). One capture thread
// writes blocks as they come; the mixing thread reads whole frames, all or nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

class AudioRingBuffer {
 public:
  // Three seconds of 44100 Hz stereo 16-bit sound: enough to ride out a late mixing pass.
  static constexpr int kSize = 529200;

  AudioRingBuffer() = default;
  ~AudioRingBuffer() { Destroy(); }
  AudioRingBuffer(const AudioRingBuffer&) = delete;
  AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

  // Allocates the buffer when there is none and empties the ring.
  void Initialise();
  // Frees the buffer; writes and reads then do nothing until the next Initialise.
  void Destroy();

  // Stores what fits of len bytes (a full ring drops the whole write, a nearly full one the tail);
  // a write longer than the ring, or of no bytes, is refused. Returns the count of blocks held
  // (writes minus reads).
  int Write(const uint8_t* src, int len);
  // Zero-fills len bytes of dst, then copies exactly len bytes into it when that many are held.
  // Returns len, or 0 when fewer are held (nothing is taken).
  int Read(uint8_t* dst, int len);
  // Read for an input that delivers in bursts (a device, the desktop sound), called once per
  // mixing pass: the ring starts giving frames once it holds its margin of them (kMarginFrames
  // unless set otherwise) and has held sound for as many passes, and after running dry waits
  // for both again. Without the
  // margin a delivery that comes a little late empties the ring and the all-or-nothing read drops
  // a whole frame of steady sound, an audible gap. The margin counts in time as well as in bytes:
  // a device that hands over seconds at once (a source with a long period) would otherwise be
  // read from its first pass on, and its next burst would arrive just as the ring runs dry.
  static constexpr int kMarginFrames = 2;
  // An input that hands over a second or two at once (a sound server's sine source, an idle
  // speaker's monitor) wanders by tens of milliseconds from block to block: its margin in passes is
  // at least its largest block's length divided by this.
  static constexpr int kBlockPerMarginPass = 20;
  int ReadWithMargin(uint8_t* dst, int len);
  // The margin of ReadWithMargin alone, once per mixing pass, for a reader that takes a varying
  // length (a resampler): true when a read of len may go ahead.
  bool ReadyFor(int len);
  // The margin of ReadWithMargin, in frames (at least 1); it holds from the ring's next priming.
  void SetMarginFrames(int frames);
  // The bytes the margin stands for with frames of len bytes: its frames, or the largest block
  // written, whichever is more (an input that hands over seconds at once needs as much in hand).
  int MarginBytes(int len);
  // The largest block written since the ring was last initialised.
  int LargestWrite();
  // While ReadWithMargin waits for its margin (in frames of len bytes): the bytes still missing
  // from all but its last frame, so what is written now is taken no earlier than that much later
  // (a writer that catches up after a slow start completes the margin sooner); 0 once the ring
  // gives frames.
  int MissingForMargin(int len);
  // True when the input is late: it has been delivering (the margin was reached and it has not
  // ended) yet holds less than len bytes. Its reader then waits rather than mixing silence, which
  // is what ReadWithMargin would do in its place.
  bool Late(int len);
  // ReadWithMargin gives frames: the margin was reached and the ring has not run dry since.
  bool Primed();
  // The writer has stopped: what the ring holds is still read, and once it runs dry it is not
  // late but ended, until the next write.
  void EndOfInput();
  // What is written from now on is a new run of the input: ReadWithMargin and ReadyFor wait for
  // their margin again.
  void RestartMargin();
  // The reader takes the ring's sound from now on, margin or not (it placed it by other means).
  void SkipMargin();
  // Drops up to len bytes from the front, as a read would take them; returns how many.
  int Discard(int len);
  // Bytes a read can take now.
  int Available();
  // Bytes stored since the ring was last initialised (dropped bytes not counted), and bytes read
  // or discarded since: where a byte stands in the ring's stream.
  int64_t Stored();
  int64_t Taken();

 private:
  int AvailableLocked() const;
  bool ReadyLocked(int len);
  int ReadLocked(uint8_t* dst, int len);

  std::mutex mu_;
  int blocks_ = 0;                    // guarded by mu_
  std::unique_ptr<uint8_t[]> buf_;    // guarded by mu_
  int read_ = -1;                     // guarded by mu_; -1: the ring is empty
  int write_ = 0;                     // guarded by mu_; -1: the ring is full
  bool primed_ = false;               // guarded by mu_; ReadWithMargin's margin has been reached
  int heldPasses_ = 0;                // guarded by mu_; unprimed reads that found a whole frame
  int marginFrames_ = kMarginFrames;  // guarded by mu_
  int largestWrite_ = 0;              // guarded by mu_; since the last Initialise
  bool ended_ = false;                // guarded by mu_; EndOfInput since the last write
  int64_t stored_ = 0;                // guarded by mu_
  int64_t taken_ = 0;                 // guarded by mu_
};
