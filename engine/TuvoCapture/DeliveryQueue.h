// The media file's pictures and sound between its decode thread and its delivery thread. The
// decode thread reads and decodes ahead of time, up to kAheadUs of each kind, and never waits for
// pacing: a file that groups its sound (MPEG-TS, AVI) has it read long before it is due. The
// delivery thread paces every item by its stamp against one clock and hands it on when due, the
// earlier first when both kinds wait, the picture on a tie.
//
// The file's time line is cut into passes: a pass is what plays without a break in its stamps
// (from a start or a seek to the end of the file, or to a jump in the stamps). The decode thread
// numbers each kind's passes and closes each with an end mark; the delivery thread plays a pass
// from its first picture to its last picture's end, with the sound cut or padded to just that
// (a codec's priming before and padding after are not content), and starts the next pass on the
// instant the last one ends, so a looped or joined file goes on without a drift or a gap.
//
// Push and WaitUntilDelivered run on the decode thread, the delivery callback on the delivery
// thread; Start, Stop, Clear, Pause, Resume and Size on the owner's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/Clock.h"
#include "engine/MediaFormat.h"

class DeliveryQueue {
 public:
  enum Kind { kPicture = 0, kSound = 1 };
  struct Item {
    Kind kind = kPicture;
    std::unique_ptr<uint8_t[]> data;
    int size = 0;
    int width = 0, height = 0;  // a picture's size (the output box)
    int64_t pts = 0;            // milliseconds of the file's time; an end mark: where the pass ends
    int64_t durationUs = 0;     // how long a picture shows; sound counts its samples
    uint32_t pass = 0;          // a later pass goes after an earlier one
    bool end = false;           // an end mark: nothing more of its kind in this pass
  };
  using Deliver = std::function<void(const Item& item)>;

  // How far the decode thread reads ahead, per kind: enough for any muxer's interleave (MPEG-TS as
  // FFmpeg writes it groups about 340 ms of sound, AVI up to a second). A full kind holds the
  // reader until the delivery thread takes an item; nothing is dropped.
  static constexpr int64_t kAheadUs = 1'000'000;
  // A kind also counts as full at this many items, for codecs with very short blocks.
  static constexpr size_t kMaxItems = 512;
  // Nothing handed on for this long past an item's time means the machine or the disk held
  // things up: the clock then moves on by the delay for both kinds, as over a pause, so they go
  // on in step from there. Less is caught up at once: the mixer's ring keeps about two sound
  // frames in hand.
  static constexpr int64_t kStallMs = 40;
  // Sound this close to the edges of a pass's pictures is a codec's priming or padding, cut away
  // (or silence padded in where it falls short); beyond it the sound is content of its own and
  // the pass lasts as long as it. AAC primes with up to 2112 samples, 96 ms at 22050 Hz.
  static constexpr int64_t kEdgeMs = 100;

  // clock: what items are paced by. deliver: called on the delivery thread for each item.
  DeliveryQueue(IClock* clock, Deliver deliver) : clock_(clock), deliver_(std::move(deliver)) {}
  ~DeliveryQueue() { Stop(); }
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Starts the delivery thread when none runs. False when no thread could be started.
  bool Start();
  // Ends the delivery thread and waits for it; queued items stay.
  void Stop();
  // Decode thread: queues item. While its kind is full it waits, asking giveUp() every few
  // milliseconds; true from giveUp() (also before waiting) drops the item and returns false. End
  // marks are always queued.
  bool Push(Item item, const std::function<bool()>& giveUp);
  // Decode thread: waits until everything queued has been handed on. False when giveUp() said so.
  bool WaitUntilDelivered(const std::function<bool()>& giveUp);
  // Frees every queued item; what comes next starts on the clock as it then stands (a seek, a
  // stop).
  void Clear();
  // Nothing is handed on while paused; the clock stands still meanwhile.
  void Pause();
  void Resume();
  size_t Size(Kind kind);

 private:
  enum class Next { kWait, kSleep, kDeliver, kAgain };
  // What the reader is doing besides waiting for room in one kind's queue.
  static constexpr int kReads = -1;
  static constexpr int kUntilDelivered = 2;

  void Run();
  // With mu_ held: what the delivery thread does next at nowMs. kSleep fills *dueMs; kDeliver
  // fills *out with the item, already taken from its queue.
  Next NextLocked(uint64_t nowMs, uint64_t* dueMs, Item* out);
  // With mu_ held, a pass running: the sound item at the front cut to the pass (priming before
  // it, padding after its pictures). kAgain when it was used up, kWait when the end of the
  // pass's sound must be known first (held: the reader waits and cannot tell), kDeliver when it
  // goes.
  Next TrimSoundLocked(bool held);
  // With mu_ held: hands on at once what is left of passes already over (a kind whose stamps
  // jumped alone). True when *out holds such an item.
  bool TakeLeftoverLocked(Item* out);
  // With mu_ held: true when an item stamped pts may be handed on at nowMs (else *dueMs says
  // when); a late one moves the clock when the delay is a stall.
  bool DueLocked(int64_t pts, uint64_t nowMs, uint64_t* dueMs);
  void EndPassLocked();
  bool FullLocked(Kind kind) const;
  // With mu_ held, on the reader's thread: it waits for room in a kind's queue, or (with
  // kUntilDelivered) for the queue to drain.
  void ReaderWaitsLocked(int what);
  // With mu_ held: the reader waits and brings nothing until an item is handed on.
  bool ReaderHeldLocked() const;
  Item PopLocked(Kind kind);
  // The samples in ms of sound.
  static int64_t Samples(int64_t ms) { return (ms * kSoundRate + 500) / 1000; }

  IClock* const clock_;
  const Deliver deliver_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> queues_[2];    // guarded by mu_
  int64_t queuedUs_[2] = {0, 0};  // guarded by mu_; what each queue holds, in time
  bool running_ = false;          // guarded by mu_
  bool paused_ = false;           // guarded by mu_
  bool delivering_ = false;       // guarded by mu_; an item is being handed on
  int readerWaits_ = kReads;      // guarded by mu_; kReads, a Kind, or kUntilDelivered
  uint64_t pausedAtMs_ = 0;       // guarded by mu_
  std::thread thread_;            // the owner's thread only

  // The pass being played, all guarded by mu_. An item of pass p is due when (p's stamp - start)
  // has gone by since originUs, in the clock's microseconds.
  bool started_ = false;
  uint32_t pass_ = 0;          // the pass playing, or the last one played
  uint32_t floor_ = 0;         // items of an earlier pass are leftovers
  int64_t startMs_ = 0;        // the stamp the pass starts at
  int64_t originUs_ = 0;       // when it started
  int64_t continueAtUs_ = -1;  // when the next pass starts; -1: as soon as it can
  int64_t handedUs_ = 0;       // when the last item was handed on
  int64_t pictureEndMs_ = -1;  // where the pass's pictures end; -1: not known yet
  int64_t soundEndMs_ = -1;    // where its sound ends, by its end mark; -1: not known yet
  bool hasPictures_ = false;   // the pass began with a picture
  int64_t soundSamples_ = 0;   // handed on in this pass
  int64_t dropSamples_ = 0;    // still to cut from the front of its sound
  int64_t padSamples_ = 0;     // silence still to hand on before its first sound
  bool soundCut_ = false;      // its sound was cut (or made up) to the end of its pictures
  bool soundLong_ = false;     // its sound goes on well beyond its pictures: none is cut
};
