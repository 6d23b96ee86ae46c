// The media file's pictures and sound between its decode thread and its delivery thread. The
// decode thread queues each item at the moment it is due, so the queues fill in time order; the
// delivery thread hands each item on as soon as it is there, the earlier first when both kinds
// wait. Push runs on the decode thread, the delivery callback on the delivery thread; Start,
// Stop, Clear and Size on the owner's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class DeliveryQueue {
 public:
  enum Kind { kPicture = 0, kSound = 1 };
  struct Item {
    Kind kind = kPicture;
    std::unique_ptr<uint8_t[]> data;
    int size = 0;
    int width = 0, height = 0;  // a picture's size (the output box)
    int64_t pts = 0;            // milliseconds of the file's time
    uint32_t pass = 0;  // a later pass through the file (after a loop) goes after an earlier one
  };
  using Deliver = std::function<void(const Item& item)>;

  // At most this many items of a kind wait (about two seconds of pictures or one of sound as
  // files come); Push then holds the decode thread until the delivery thread takes one.
  static constexpr size_t kMaxItems = 64;

  explicit DeliveryQueue(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~DeliveryQueue() { Stop(); }
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Starts the delivery thread when none runs. False when no thread could be started.
  bool Start();
  // Ends the delivery thread and waits for it; queued items stay.
  void Stop();
  // Decode thread: queues item. While its kind is full it waits, asking giveUp() every few
  // milliseconds; true from giveUp() drops the item and returns false.
  bool Push(Item item, const std::function<bool()>& giveUp);
  // Frees every queued item.
  void Clear();
  size_t Size(Kind kind);

 private:
  void Run();
  // With mu_ held: the queue whose front goes next, or -1 when both are empty.
  int ChooseLocked() const;

  const Deliver deliver_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> queues_[2];  // guarded by mu_
  bool running_ = false;        // guarded by mu_
  std::thread thread_;          // the owner's thread only
};
