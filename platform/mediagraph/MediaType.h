// MediaType: what flows over a pin connection (major type, subtype, format block). A plain value,
// copied freely; each thread works on its own copies.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/mediagraph/GraphTypes.h"

namespace mediagraph {

class MediaType {
 public:
  MajorType majortype = MajorType::None;
  SubType subtype = SubType::None;
  FormatType formattype = FormatType::None;
  bool bFixedSizeSamples = true;
  bool bTemporalCompression = false;
  uint32_t lSampleSize = 0;
  std::vector<uint8_t> format;  // the format block (WAVEFORMATEX, VIDEOINFOHEADER, ...)

  bool operator==(const MediaType& other) const = default;

  // Typed views of the format block; null when the format type differs or the block is short.
  const WAVEFORMATEX* WaveFormat() const;
  WAVEFORMATEX* WaveFormat();
  // The picture header of a VideoInfo or VideoInfo2 block.
  const BITMAPINFOHEADER* VideoHeader() const;
  BITMAPINFOHEADER* VideoHeader();
  // AvgTimePerFrame of a VideoInfo or VideoInfo2 block; null otherwise.
  REFERENCE_TIME* AvgTimePerFrame();

  void SetFormat(const void* data, size_t size);
};

// Audio/PCM with the given 18-byte format as its block.
MediaType MakeWaveMediaType(const WAVEFORMATEX& wf);
// A 16-bit PCM format record: nBlockAlign and nAvgBytesPerSec derived from the rest.
WAVEFORMATEX MakePcmFormat(uint32_t rate, uint16_t channels, uint16_t bits);
// Video with a VIDEOINFOHEADER block for the given picture header and frame time.
MediaType MakeVideoMediaType(SubType subtype, const BITMAPINFOHEADER& header,
                             REFERENCE_TIME avgTimePerFrame);

// Bits per pixel of an uncompressed video subtype (12 for the 4:2:0 forms); 0 for others.
int BitsPerPixel(SubType subtype);
// The bytes of a w x h picture of an uncompressed subtype with packed rows (the 4:2:0 forms with
// chroma planes of half the size, rounded up); 0 for compressed and unknown subtypes.
long PackedPictureBytes(SubType subtype, int w, int h);

}  // namespace mediagraph
