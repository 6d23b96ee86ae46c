// The PCM ring: written by one capture thread, read by the mixing thread, every call under the
// ring's own lock.
#include "engine/AudioRingBuffer.h"

#include <algorithm>
#include <cstring>

void AudioRingBuffer::Initialise() {
  std::lock_guard lock(mu_);
  if (!buf_) buf_ = std::make_unique<uint8_t[]>(kSize);
  blocks_ = 0;
  read_ = -1;
  write_ = 0;
  primed_ = false;
  heldPasses_ = 0;
  largestWrite_ = 0;
  ended_ = false;
  stored_ = 0;
  taken_ = 0;
}

void AudioRingBuffer::Destroy() {
  std::lock_guard lock(mu_);
  blocks_ = 0;
  read_ = -1;
  write_ = 0;
  buf_.reset();
}

int AudioRingBuffer::Write(const uint8_t* src, int len) {
  std::lock_guard lock(mu_);
  if (!buf_) return 0;
  // A longer block would overwrite itself; writers deliver far smaller blocks.
  if (src == nullptr || len <= 0 || len > kSize) return blocks_;
  ended_ = false;
  largestWrite_ = std::max(largestWrite_, len);
  if (write_ == -1) return blocks_;  // full: the block is dropped

  uint8_t* buf = buf_.get();
  const int r = read_;
  const int w = write_;
  const bool wasEmpty = r == -1;
  if (r < w || wasEmpty) {
    // A wrapping write may fill the start up to the oldest byte; an empty ring keeps the byte
    // before the old write position free.
    const int roomAtStart = wasEmpty ? w - 1 : r;
    const int toEnd = kSize - w;
    int newWrite;
    if (toEnd < len) {
      std::memcpy(buf + w, src, static_cast<size_t>(toEnd));
      const int head = std::max(0, std::min(roomAtStart, len - toEnd));
      std::memcpy(buf, src + toEnd, static_cast<size_t>(head));
      newWrite = head;
      stored_ += toEnd + head;
    } else {
      std::memcpy(buf + w, src, static_cast<size_t>(len));
      newWrite = (w + len) % kSize;
      stored_ += len;
    }
    if (wasEmpty) read_ = w;
    // Also for an empty ring: a write that ends where it began filled the whole ring.
    write_ = newWrite == read_ ? -1 : newWrite;
  } else {
    const int n = std::min(len, r - w);
    std::memcpy(buf + w, src, static_cast<size_t>(n));
    stored_ += n;
    const int newWrite = w + n;
    write_ = newWrite == r ? -1 : newWrite;
  }
  return ++blocks_;
}

int AudioRingBuffer::AvailableLocked() const {
  if (!buf_ || read_ == -1) return 0;
  // A full ring holds every byte but answers one less, so a read never asks for all of it.
  if (write_ == -1) return kSize - 1;
  if (write_ >= read_) return write_ - read_;
  return write_ - read_ + kSize;
}

int AudioRingBuffer::Available() {
  std::lock_guard lock(mu_);
  return AvailableLocked();
}

int64_t AudioRingBuffer::Stored() {
  std::lock_guard lock(mu_);
  return stored_;
}

int64_t AudioRingBuffer::Taken() {
  std::lock_guard lock(mu_);
  return taken_;
}

int AudioRingBuffer::Read(uint8_t* dst, int len) {
  std::lock_guard lock(mu_);
  return ReadLocked(dst, len);
}

int AudioRingBuffer::ReadWithMargin(uint8_t* dst, int len) {
  std::lock_guard lock(mu_);
  if (!buf_ || dst == nullptr || len <= 0) return 0;
  if (!ReadyLocked(len)) {
    std::memset(dst, 0, static_cast<size_t>(len));
    return 0;
  }
  return ReadLocked(dst, len);
}

bool AudioRingBuffer::ReadyFor(int len) {
  std::lock_guard lock(mu_);
  return ReadyLocked(len);
}

bool AudioRingBuffer::ReadyLocked(int len) {
  if (!buf_ || len <= 0) return false;
  const int available = AvailableLocked();
  if (!primed_) {
    heldPasses_ = available >= len ? heldPasses_ + 1 : 0;
    const int passes = std::max(marginFrames_, largestWrite_ / (kBlockPerMarginPass * len));
    primed_ = heldPasses_ >= passes && available >= marginFrames_ * len;
  }
  if (primed_ && available < len) {
    primed_ = false;  // ran dry: wait for the margin again
    heldPasses_ = 0;
  }
  return primed_;
}

int AudioRingBuffer::MissingForMargin(int len) {
  std::lock_guard lock(mu_);
  if (!buf_ || primed_) return 0;
  return std::max(0, (marginFrames_ - 1) * len - AvailableLocked());
}

bool AudioRingBuffer::Late(int len) {
  std::lock_guard lock(mu_);
  return primed_ && !ended_ && AvailableLocked() < len;
}

bool AudioRingBuffer::Primed() {
  std::lock_guard lock(mu_);
  return primed_;
}

void AudioRingBuffer::EndOfInput() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

void AudioRingBuffer::RestartMargin() {
  std::lock_guard lock(mu_);
  primed_ = false;
  heldPasses_ = 0;
}

void AudioRingBuffer::SkipMargin() {
  std::lock_guard lock(mu_);
  primed_ = true;
}

int AudioRingBuffer::Discard(int len) {
  std::lock_guard lock(mu_);
  if (!buf_ || read_ == -1 || len <= 0) return 0;
  const int n = std::min(len, AvailableLocked());
  // A full ring frees the bytes it took from, as a read does.
  if (write_ == -1) write_ = read_;
  read_ = (read_ + n) % kSize;
  if (read_ == write_) read_ = -1;
  taken_ += n;
  return n;
}

int AudioRingBuffer::MarginBytes(int len) {
  std::lock_guard lock(mu_);
  return std::max(marginFrames_ * len, largestWrite_);
}

int AudioRingBuffer::LargestWrite() {
  std::lock_guard lock(mu_);
  return largestWrite_;
}

void AudioRingBuffer::SetMarginFrames(int frames) {
  std::lock_guard lock(mu_);
  marginFrames_ = std::max(frames, 1);
}

int AudioRingBuffer::ReadLocked(uint8_t* dst, int len) {
  if (!buf_ || dst == nullptr || len <= 0) return 0;
  std::memset(dst, 0, static_cast<size_t>(len));
  if (read_ == -1) return 0;
  if (AvailableLocked() < len) return 0;  // all or nothing: the mixer wants whole frames

  const uint8_t* buf = buf_.get();
  const int r = read_;
  const int w = write_;
  if (w < r) {  // the data wraps, or the ring is full
    const bool wasFull = w == -1;
    const int endAtStart = wasFull ? r - 1 : w;
    const int toEnd = kSize - r;
    if (toEnd < len) {
      std::memcpy(dst, buf + r, static_cast<size_t>(toEnd));
      const int head = std::min(endAtStart, len - toEnd);
      std::memcpy(dst + toEnd, buf, static_cast<size_t>(head));
      read_ = head;
    } else {
      std::memcpy(dst, buf + r, static_cast<size_t>(len));
      read_ = (r + len) % kSize;
    }
    if (wasFull) {
      write_ = r;
    } else if (read_ == write_) {
      read_ = -1;
    }
  } else {
    std::memcpy(dst, buf + r, static_cast<size_t>(len));
    read_ = r + len;
    if (read_ == write_) read_ = -1;
  }
  if (blocks_ > 0) --blocks_;
  taken_ += len;
  return len;
}
