// A growable scratch buffer, reused by one thread at a time (no lock of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Makes a reused work buffer exactly `bytes` long, reallocating only when its size changes (the
// contents are then whatever they were). False, with the buffer emptied, when memory runs out.
bool ResizeWorkBuffer(std::vector<uint8_t>& buffer, size_t bytes);

class ByteBuffer {
 public:
  // Below this a reservation is not worth a reallocation of its own.
  static constexpr int kMinCapacity = 1024;

  // Grows the storage to hold at least len bytes (at least doubling it, at least kMinCapacity;
  // new bytes zero, old bytes kept) and returns true; false, with nothing changed, when the
  // storage already holds len bytes or cannot grow. Take data again after every call.
  bool Reserve(int len);

  uint8_t* data = nullptr;
  int capacity = 0;
  int length = 0;  // set and read by the buffer's users

 private:
  std::vector<uint8_t> storage_;
  bool allocated_ = false;
};
