// The media file's delivery queues and their clock; see DeliveryQueue.h.
#include "engine/TuvoCapture/DeliveryQueue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

// How often a decode thread held by a full queue asks whether to give up.
constexpr std::chrono::milliseconds kPushPoll{20};
// The delivery thread never sleeps longer than this at once, so Stop, Pause and Clear take effect
// within it.
constexpr uint64_t kSliceMs = 20;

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
  if (item.kind == kSound && !item.end) {
    item.durationUs = int64_t{item.size / kSoundSampleBytes} * 1'000'000 / kSoundRate;
  }
  std::unique_lock lock(mu_);
  while (!item.end) {
    if (giveUp()) {
      readerWaits_ = kReads;
      return false;
    }
    if (!FullLocked(item.kind)) break;
    ReaderWaitsLocked(item.kind);
    changed_.wait_for(lock, kPushPoll);
  }
  readerWaits_ = kReads;
  queuedUs_[item.kind] += item.durationUs;
  queues_[item.kind].push_back(std::move(item));
  lock.unlock();
  changed_.notify_all();
  return true;
}

bool DeliveryQueue::WaitUntilDelivered(const std::function<bool()>& giveUp) {
  std::unique_lock lock(mu_);
  bool delivered = true;
  while (!queues_[kPicture].empty() || !queues_[kSound].empty() || delivering_) {
    if (giveUp()) {
      delivered = false;
      break;
    }
    ReaderWaitsLocked(kUntilDelivered);
    changed_.wait_for(lock, kPushPoll);
  }
  readerWaits_ = kReads;
  return delivered;
}

void DeliveryQueue::ReaderWaitsLocked(int what) {
  if (readerWaits_ == what) return;
  readerWaits_ = what;
  changed_.notify_all();  // the delivery thread may be waiting for the reader to tell
}

bool DeliveryQueue::ReaderHeldLocked() const {
  // Room made by the last item handed on frees the reader, although it has not run yet.
  if (readerWaits_ == kPicture || readerWaits_ == kSound) return FullLocked(Kind(readerWaits_));
  return readerWaits_ == kUntilDelivered;
}

void DeliveryQueue::Clear() {
  std::deque<Item> dropped[2];
  {
    std::lock_guard lock(mu_);
    dropped[kPicture].swap(queues_[kPicture]);
    dropped[kSound].swap(queues_[kSound]);
    queuedUs_[kPicture] = queuedUs_[kSound] = 0;
    started_ = false;
    continueAtUs_ = -1;
  }
  changed_.notify_all();  // a Push waiting for room may go on
}

void DeliveryQueue::Pause() {
  std::lock_guard lock(mu_);
  if (paused_) return;
  paused_ = true;
  pausedAtMs_ = clock_->NowMs();
}

void DeliveryQueue::Resume() {
  {
    std::lock_guard lock(mu_);
    if (!paused_) return;
    paused_ = false;
    const int64_t awayUs = static_cast<int64_t>(clock_->NowMs() - pausedAtMs_) * 1000;
    originUs_ += awayUs;
    handedUs_ += awayUs;
    if (continueAtUs_ >= 0) continueAtUs_ += awayUs;
  }
  changed_.notify_all();
}

size_t DeliveryQueue::Size(Kind kind) {
  std::lock_guard lock(mu_);
  return queues_[kind].size();
}

bool DeliveryQueue::FullLocked(Kind kind) const {
  return queuedUs_[kind] >= kAheadUs || queues_[kind].size() >= kMaxItems;
}

DeliveryQueue::Item DeliveryQueue::PopLocked(Kind kind) {
  Item item = std::move(queues_[kind].front());
  queues_[kind].pop_front();
  queuedUs_[kind] -= item.durationUs;
  return item;
}

void DeliveryQueue::Run() {
  std::unique_lock lock(mu_);
  while (running_) {
    if (paused_) {
      lock.unlock();
      clock_->SleepUntilMs(clock_->NowMs() + kSliceMs);
      lock.lock();
      continue;
    }
    const uint64_t now = clock_->NowMs();
    uint64_t due = 0;
    Item item;
    switch (NextLocked(now, &due, &item)) {
      case Next::kWait:
        changed_.wait_for(lock, std::chrono::milliseconds(kSliceMs));
        break;
      case Next::kSleep:
        lock.unlock();
        clock_->SleepUntilMs(std::min(due, now + kSliceMs));
        lock.lock();
        break;
      case Next::kAgain:
        break;
      case Next::kDeliver:
        delivering_ = true;
        lock.unlock();
        changed_.notify_all();  // room for a waiting Push
        deliver_(item);
        item.data.reset();
        lock.lock();
        delivering_ = false;
        break;
    }
  }
}

namespace {

DeliveryQueue::Item Silence(uint32_t pass, int64_t samples, int64_t pts) {
  DeliveryQueue::Item item;
  item.kind = DeliveryQueue::kSound;
  item.pass = pass;
  item.size = static_cast<int>(samples * kSoundSampleBytes);
  item.data.reset(new uint8_t[item.size]());
  item.pts = pts;
  return item;
}

}  // namespace

DeliveryQueue::Next DeliveryQueue::NextLocked(uint64_t nowMs, uint64_t* dueMs, Item* out) {
  if (TakeLeftoverLocked(out)) return Next::kDeliver;
  Item* p = queues_[kPicture].empty() ? nullptr : &queues_[kPicture].front();
  Item* s = queues_[kSound].empty() ? nullptr : &queues_[kSound].front();
  if (p == nullptr && s == nullptr) return Next::kWait;
  // A kind with nothing queued may yet bring an earlier item: wait for the reader, unless it
  // waits itself. A full queue alone does not say so: the reader may still be reading the other
  // kind, and what it brings decides where a pass ends and whether its sound is content.
  const bool held = ReaderHeldLocked();
  if ((p == nullptr || s == nullptr) && !held) return Next::kWait;

  if (!started_) {
    pass_ = p != nullptr && s != nullptr ? std::min(p->pass, s->pass) : (p ? p : s)->pass;
    floor_ = pass_;
    const bool picture = p != nullptr && p->pass == pass_ && !p->end;
    const bool sound = s != nullptr && s->pass == pass_ && !s->end;
    started_ = true;
    hasPictures_ = picture;
    pictureEndMs_ = soundEndMs_ = -1;
    soundSamples_ = dropSamples_ = padSamples_ = 0;
    soundCut_ = soundLong_ = false;
    originUs_ = continueAtUs_ >= 0 ? continueAtUs_ : static_cast<int64_t>(nowMs) * 1000;
    continueAtUs_ = -1;
    handedUs_ = std::max(handedUs_, originUs_);
    if (!picture && !sound) {  // nothing but end marks
      EndPassLocked();
      return Next::kAgain;
    }
    // The pass starts with its first picture, on the same instant as the sound of that stamp.
    startMs_ = picture ? p->pts : s->pts;
    if (picture && sound) {
      if (s->pts < p->pts - kEdgeMs) {
        startMs_ = s->pts;  // sound of its own before the pictures
      } else if (s->pts < p->pts) {
        dropSamples_ = Samples(p->pts - s->pts);
      } else if (s->pts > p->pts && s->pts - p->pts <= kEdgeMs) {
        padSamples_ = Samples(s->pts - p->pts);
      }
    }
  }

  if (p != nullptr && p->pass == pass_ && p->end) pictureEndMs_ = p->pts;
  if (s != nullptr && s->pass == pass_ && s->end) soundEndMs_ = s->pts;
  const bool picture = p != nullptr && p->pass == pass_ && !p->end;
  const bool sound = s != nullptr && s->pass == pass_ && !s->end;
  if (!picture && !sound) {
    // Both kinds are through with this pass: sound that fell a little short of its pictures' end
    // is made up with silence, then the next pass starts where this one ends.
    if (hasPictures_ && pictureEndMs_ >= 0 && soundSamples_ > 0 && !soundCut_ && !soundLong_) {
      const int64_t missing = Samples(pictureEndMs_ - startMs_) - soundSamples_;
      if (missing > 0 && missing <= Samples(kEdgeMs)) {
        const int64_t at = startMs_ + soundSamples_ * 1000 / kSoundRate;
        if (!DueLocked(at, nowMs, dueMs)) return Next::kSleep;
        *out = Silence(pass_, missing, at);
        soundSamples_ += missing;
        soundCut_ = true;
        return Next::kDeliver;
      }
    }
    EndPassLocked();
    return Next::kAgain;
  }

  // The earlier goes first, the picture on a tie; silence owed before the first sound counts as
  // sound from the start of the pass.
  const int64_t soundPts = padSamples_ > 0 ? startMs_ : (sound ? s->pts : 0);
  const Kind kind = picture && (!sound || p->pts <= soundPts) ? kPicture : kSound;
  if (kind == kSound && padSamples_ > 0) {
    if (!DueLocked(startMs_, nowMs, dueMs)) return Next::kSleep;
    *out = Silence(pass_, padSamples_, startMs_);
    soundSamples_ += padSamples_;
    padSamples_ = 0;
    return Next::kDeliver;
  }
  if (kind == kSound) {
    const Next trimmed = TrimSoundLocked(held);
    if (trimmed != Next::kDeliver) return trimmed;
  }
  const Item& front = queues_[kind].front();
  if (!DueLocked(std::max(front.pts, startMs_), nowMs, dueMs)) return Next::kSleep;
  *out = PopLocked(kind);
  if (kind == kSound) soundSamples_ += out->size / kSoundSampleBytes;
  return Next::kDeliver;
}

DeliveryQueue::Next DeliveryQueue::TrimSoundLocked(bool held) {
  Item& s = queues_[kSound].front();
  int64_t samples = s.size / kSoundSampleBytes;
  if (dropSamples_ > 0) {
    const int64_t cut = std::min(dropSamples_, samples);
    samples -= cut;
    std::memmove(s.data.get(), s.data.get() + cut * kSoundSampleBytes, samples * kSoundSampleBytes);
    s.size = static_cast<int>(samples * kSoundSampleBytes);
    s.pts = startMs_;
    dropSamples_ -= cut;
  }
  if (hasPictures_ && pictureEndMs_ >= 0 && !soundLong_) {
    const int64_t want = Samples(pictureEndMs_ - startMs_);
    if (!soundCut_ && soundSamples_ + samples > want) {
      // Past the pictures' end: the codec's padding, unless the sound goes on well beyond.
      bool known = soundEndMs_ >= 0;
      bool beyond = known && soundEndMs_ > pictureEndMs_ + kEdgeMs;
      for (const Item& item : queues_[kSound]) {
        if (known || item.pass != pass_) break;
        if (item.end) {
          known = true;
          beyond = item.pts > pictureEndMs_ + kEdgeMs;
        } else if (item.pts >= pictureEndMs_ + kEdgeMs) {
          known = beyond = true;
        }
      }
      if (!known && !held) return Next::kWait;  // the reader will tell
      soundLong_ = beyond;
      soundCut_ = !beyond;
    }
    if (soundCut_) samples = std::clamp<int64_t>(want - soundSamples_, 0, samples);
    s.size = static_cast<int>(samples * kSoundSampleBytes);
  }
  if (samples == 0) {
    PopLocked(kSound);
    return Next::kAgain;
  }
  return Next::kDeliver;
}

bool DeliveryQueue::TakeLeftoverLocked(Item* out) {
  for (Kind kind : {kPicture, kSound}) {
    while (!queues_[kind].empty() && queues_[kind].front().pass < floor_) {
      Item item = PopLocked(kind);
      if (item.end) continue;
      *out = std::move(item);
      return true;
    }
  }
  return false;
}

bool DeliveryQueue::DueLocked(int64_t pts, uint64_t nowMs, uint64_t* dueMs) {
  const int64_t dueUs = originUs_ + (pts - startMs_) * 1000;
  const int64_t nowUs = static_cast<int64_t>(nowMs) * 1000;
  if (nowUs < dueUs) {
    *dueMs = static_cast<uint64_t>((dueUs + 999) / 1000);
    return false;
  }
  // Late: a stall is the time nothing was handed on since the item was due. An item the file
  // stores further ahead than the reader reads comes late while the other kind still flows; it
  // goes at once and the clock stays.
  const int64_t stalledUs = nowUs - std::max(dueUs, handedUs_);
  if (stalledUs > kStallMs * 1000) originUs_ += stalledUs;
  handedUs_ = nowUs;
  return true;
}

void DeliveryQueue::EndPassLocked() {
  int64_t lengthUs = 0;
  if (soundCut_) {
    lengthUs = (pictureEndMs_ - startMs_) * 1000;
  } else {
    if (hasPictures_ && pictureEndMs_ >= 0) lengthUs = (pictureEndMs_ - startMs_) * 1000;
    lengthUs = std::max(lengthUs, soundSamples_ * 1'000'000 / kSoundRate);
  }
  continueAtUs_ = originUs_ + lengthUs;
  for (Kind kind : {kPicture, kSound}) {
    if (!queues_[kind].empty() && queues_[kind].front().pass == pass_ &&
        queues_[kind].front().end) {
      PopLocked(kind);
    }
  }
  floor_ = pass_ + 1;
  started_ = false;
}
