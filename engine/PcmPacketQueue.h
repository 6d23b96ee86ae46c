// The streamer's queue of time-stamped PCM blocks. The audio thread pushes mixed frames; the
// streamer's audio-send thread reads encoder frames with an interpolated time stamp. Every call
// takes the queue's own lock; none waits while holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

struct EncodeBuffer;

// One queued block: data is a malloc'ed copy owned by the item.
struct BufferDef {
  uint8_t* data = nullptr;
  int size = 0;
  int consumed = 0;  // bytes already read
  int64_t pts = 0;   // milliseconds, of the block's first byte

  // A new item holding a copy of size bytes; null when out of memory.
  static BufferDef* Copy(const void* bytes, int size, int64_t pts);
  // Frees the item and its data.
  static void Free(BufferDef* item);
};

class PcmPacketQueue {
 public:
  PcmPacketQueue() = default;
  ~PcmPacketQueue() { Clear(); }
  PcmPacketQueue(const PcmPacketQueue&) = delete;
  PcmPacketQueue& operator=(const PcmPacketQueue&) = delete;

  // The stream's format; its product is the bytes per second the time stamps are interpolated by.
  void SetFormat(int bytesPerSample, int channels, int sampleRate);

  // Appends an item (the queue owns it from now on) and counts its bytes.
  void Push(BufferDef* item);
  // Takes exactly size bytes into a new malloc'ed out->data (the receiver frees it). *pts becomes
  // the first item's time plus the time of the bytes already read from it. Returns size, or 0
  // (and nothing changes) when fewer bytes are queued.
  unsigned Read(EncodeBuffer* out, unsigned size, int64_t* pts);
  // Removes the front item and hands it over (the caller frees it); null when empty.
  BufferDef* Pop();
  // Frees every item; the byte count becomes 0.
  void Clear();
  // The front item, left queued, waiting up to timeout for one; null when none came.
  BufferDef* Front(std::chrono::milliseconds timeout);
  // Waits up to timeout until at least bytes are queued, or, with going given, until it is false
  // and WakeWaiters is called; true when the bytes are there.
  bool WaitForBytes(int64_t bytes, std::chrono::milliseconds timeout,
                    const std::atomic<bool>* going = nullptr);
  // Ends the waits whose `going` has been cleared (the owner's stop clears it first, then calls
  // this), so a waiting reader needs no short timeout to notice.
  void WakeWaiters();

  size_t Count();
  // Bytes pushed and not yet read.
  int64_t Bytes();

 private:
  std::mutex mu_;
  std::condition_variable pushed_;
  std::deque<BufferDef*> items_;  // guarded by mu_
  int bytesPerSample_ = 2;        // guarded by mu_
  int channels_ = 2;              // guarded by mu_
  int sampleRate_ = 44100;        // guarded by mu_
  int64_t bytes_ = 0;             // guarded by mu_
};
