// AcmConverter: converts blocks of PCM between two formats with libswresample. The converter keeps
// its state across blocks (a fresh converter per block clicks at every block edge), and is
// reopened only when a format changes. Used by one thread at a time (the streaming thread).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/wintypes.h"

struct SwrContext;

class AcmConverter {
 public:
  AcmConverter() = default;
  ~AcmConverter() { Close(); }
  AcmConverter(const AcmConverter&) = delete;
  AcmConverter& operator=(const AcmConverter&) = delete;

  // Converts the whole source frames of one block. False, writing nothing, for an empty or
  // missing source or destination, a format it cannot convert, or a result that may not fit into
  // capacity bytes.
  bool Convert(const WAVEFORMATEX* srcFormat, const BYTE* src, int srcLength,
               const WAVEFORMATEX* dstFormat, BYTE* dst, int capacity, int* written);
  // Reuses the open converter when both formats are byte-equal to the stored ones, else opens a
  // new one. The formats are stored either way.
  void Open(const WAVEFORMATEX* srcFormat, const WAVEFORMATEX* dstFormat);
  void Close();
  bool IsOpen() const { return swr_ != nullptr; }
  // How many converters were opened so far (a new one means the state started over).
  int OpenCount() const { return opens_; }
  // The speakers the converter takes the channels of a format with this many channels to be, as
  // a speaker mask (bit 0 front left, 1 front right, 2 front centre, ...); 0 when it has no such
  // order for that count.
  static uint64_t DefaultChannelMask(int channels);

 private:
  struct SwrFree {
    void operator()(SwrContext* s) const;
  };
  std::unique_ptr<SwrContext, SwrFree> swr_;
  WAVEFORMATEX src_{};
  WAVEFORMATEX dst_{};
  int opens_ = 0;
};
