// The media file's delivery queues; see DeliveryQueue.h.
#include "engine/TuvoCapture/DeliveryQueue.h"

#include <chrono>
#include <system_error>

namespace {

// How often a decode thread held by a full queue asks whether to give up.
constexpr std::chrono::milliseconds kPushPoll{20};

}  // namespace

bool DeliveryQueue::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return true;
  running_ = true;
  try {
    thread_ = std::thread(&DeliveryQueue::Run, this);
  } catch (const std::system_error&) {
    running_ = false;
    return false;
  }
  return true;
}

void DeliveryQueue::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    thread.swap(thread_);
  }
  changed_.notify_all();
  if (thread.joinable()) thread.join();
}

bool DeliveryQueue::Push(Item item, const std::function<bool()>& giveUp) {
  std::unique_lock lock(mu_);
  std::deque<Item>& queue = queues_[item.kind];
  while (queue.size() >= kMaxItems) {
    if (giveUp()) return false;
    changed_.wait_for(lock, kPushPoll);
  }
  queue.push_back(std::move(item));
  lock.unlock();
  changed_.notify_all();
  return true;
}

void DeliveryQueue::Clear() {
  std::deque<Item> dropped[2];
  {
    std::lock_guard lock(mu_);
    dropped[0].swap(queues_[0]);
    dropped[1].swap(queues_[1]);
  }
  changed_.notify_all();  // a Push waiting for room may go on
}

size_t DeliveryQueue::Size(Kind kind) {
  std::lock_guard lock(mu_);
  return queues_[kind].size();
}

int DeliveryQueue::ChooseLocked() const {
  const std::deque<Item>& pictures = queues_[kPicture];
  const std::deque<Item>& sound = queues_[kSound];
  if (pictures.empty()) return sound.empty() ? -1 : kSound;
  if (sound.empty()) return kPicture;
  // Both wait (the delivery fell behind): the earlier goes first, the picture on a tie. Items of
  // one kind are never held back for the other: each was queued when it was due, and waiting
  // for the other kind would put the sound behind its pictures by up to a picture's interval.
  const Item& p = pictures.front();
  const Item& s = sound.front();
  const bool soundFirst = s.pass != p.pass ? s.pass < p.pass : s.pts < p.pts;
  return soundFirst ? kSound : kPicture;
}

void DeliveryQueue::Run() {
  std::unique_lock lock(mu_);
  while (running_) {
    const int kind = ChooseLocked();
    if (kind < 0) {
      changed_.wait(lock);
      continue;
    }
    Item item = std::move(queues_[kind].front());
    queues_[kind].pop_front();
    lock.unlock();
    changed_.notify_all();  // room for a waiting Push
    deliver_(item);
    item.data.reset();
    lock.lock();
  }
}
