// One unit of work for an encoder: a picture or a 4096-byte sound frame with its time stamp.
// Filled by the engine's capture and mixing threads, consumed by the streamer's send threads.
#pragma once

#include <cstdint>

struct AVPacket;

struct EncodeBuffer {
  // malloc'ed by whoever filled the item; the encoder frees it (and nulls it) once it has the
  // bytes.
  uint8_t* data = nullptr;
  int size = 0;
  int64_t pts = 0;  // milliseconds
  // The encoder's own output packet once encoded; valid until the next encode on that encoder.
  AVPacket* packet = nullptr;
};
