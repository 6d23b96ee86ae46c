// The streamer's PCM queue: pushed by the engine's audio thread, read by the audio-send thread.
#include "engine/PcmPacketQueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/RtmpStreamer/EncodeBuffer.h"

BufferDef* BufferDef::Copy(const void* bytes, int size, int64_t pts) {
  if (size < 0 || (size > 0 && bytes == nullptr)) return nullptr;
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(size, 1))));
  if (data == nullptr) return nullptr;
  if (size > 0) std::memcpy(data, bytes, static_cast<size_t>(size));
  auto* item = new BufferDef;
  item->data = data;
  item->size = size;
  item->pts = pts;
  return item;
}

void BufferDef::Free(BufferDef* item) {
  if (item == nullptr) return;
  std::free(item->data);
  delete item;
}

void PcmPacketQueue::SetFormat(int bytesPerSample, int channels, int sampleRate) {
  std::lock_guard lock(mu_);
  bytesPerSample_ = bytesPerSample;
  channels_ = channels;
  sampleRate_ = sampleRate;
}

void PcmPacketQueue::Push(BufferDef* item) {
  if (item == nullptr) return;
  {
    std::lock_guard lock(mu_);
    items_.push_back(item);
    bytes_ += item->size - item->consumed;
  }
  pushed_.notify_all();
}

unsigned PcmPacketQueue::Read(EncodeBuffer* out, unsigned size, int64_t* pts) {
  if (out == nullptr || pts == nullptr || size == 0) return 0;
  // Everything happens under the one lock and nothing here waits, so a pusher is held up for one
  // copy at most and a read can never block the audio thread.
  std::lock_guard lock(mu_);
  if (items_.empty() || bytes_ < static_cast<int64_t>(size)) return 0;
  auto* data = static_cast<uint8_t*>(std::malloc(size));
  if (data == nullptr) return 0;

  const int64_t bytesPerSecond = int64_t{bytesPerSample_} * channels_ * sampleRate_;
  unsigned copied = 0;
  bool first = true;
  while (copied < size && !items_.empty()) {
    BufferDef* item = items_.front();
    if (first) {
      // The time of the bytes already taken from this block, truncated to whole milliseconds.
      int64_t offset = bytesPerSecond > 0 ? int64_t{item->consumed} * 1000 / bytesPerSecond : 0;
      *pts = item->pts + offset;
      first = false;
    }
    unsigned n = std::min(static_cast<unsigned>(item->size - item->consumed), size - copied);
    std::memcpy(data + copied, item->data + item->consumed, n);
    item->consumed += static_cast<int>(n);
    copied += n;
    if (item->consumed >= item->size) {
      items_.pop_front();
      BufferDef::Free(item);
    }
  }
  bytes_ -= copied;
  out->data = data;
  out->size = static_cast<int>(copied);
  return copied;
}

BufferDef* PcmPacketQueue::Pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return nullptr;
  BufferDef* item = items_.front();
  items_.pop_front();
  bytes_ -= item->size - item->consumed;
  return item;
}

void PcmPacketQueue::Clear() {
  std::deque<BufferDef*> items;
  {
    std::lock_guard lock(mu_);
    items.swap(items_);
    bytes_ = 0;
  }
  for (BufferDef* item : items) BufferDef::Free(item);
}

BufferDef* PcmPacketQueue::Front(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!pushed_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return nullptr;
  return items_.front();
}

bool PcmPacketQueue::WaitForBytes(int64_t bytes, std::chrono::milliseconds timeout,
                                  const std::atomic<bool>* going) {
  std::unique_lock lock(mu_);
  pushed_.wait_for(lock, timeout,
                   [&] { return bytes_ >= bytes || (going != nullptr && !going->load()); });
  return bytes_ >= bytes;
}

void PcmPacketQueue::WakeWaiters() {
  {
    std::lock_guard lock(mu_);  // a reader between its check and its wait is not missed
  }
  pushed_.notify_all();
}

size_t PcmPacketQueue::Count() {
  std::lock_guard lock(mu_);
  return items_.size();
}

int64_t PcmPacketQueue::Bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}
