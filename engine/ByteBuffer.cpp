// The growable scratch buffer of the capture and preview threads.
#include "engine/ByteBuffer.h"

#include <algorithm>
#include <new>

// Before the first allocation even len 0 allocates, so data is non-null after any true return.
bool ByteBuffer::Reserve(int len) {
  if (allocated_ && capacity >= len) return false;
  // Example: capacity 1500 and len 1600 grow to 3000, and a first call with len 10 gives 1024. The
  // 64-bit product keeps capacity * 2 from overflowing int.
  const int64_t grown = std::max<int64_t>({len, int64_t{capacity} * 2, kMinCapacity});
  if (grown > INT32_MAX) return false;
  try {
    storage_.resize(static_cast<size_t>(grown), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  allocated_ = true;
  capacity = static_cast<int>(grown);
  data = storage_.data();
  return true;
}

bool ResizeWorkBuffer(std::vector<uint8_t>& buffer, size_t bytes) {
  try {
    if (buffer.size() != bytes) buffer.resize(bytes);
  } catch (const std::bad_alloc&) {
    buffer.clear();
    return false;
  }
  return true;
}
