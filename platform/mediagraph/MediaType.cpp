// Media types, their typed format views, and the texts of result codes.
#include "platform/mediagraph/MediaType.h"

#include <cstring>

namespace mediagraph {

// Maps each listed result code to a fixed English sentence; any code not listed gets "Unknown
// error."
std::wstring ErrorText(HRESULT hr) {
  switch (hr) {
    case S_OK:
      return L"No error.";
    case S_FALSE:
      return L"The operation completed with a false result.";
    case E_FAIL:
      return L"Unspecified error.";
    case E_INVALIDARG:
      return L"An invalid parameter was passed.";
    case E_UNEXPECTED:
      return L"Catastrophic failure.";
    case E_POINTER:
      return L"Invalid pointer.";
    case E_OUTOFMEMORY:
      return L"Insufficient memory.";
    case E_NOTIMPL:
      return L"Not implemented.";
    case E_ABORT:
      return L"The operation was aborted.";
    case VFW_S_NO_MORE_ITEMS:
      return L"Reached the end of the list.";
    case VFW_E_INVALIDMEDIATYPE:
      return L"The specified media type is invalid.";
    case VFW_E_NO_ACCEPTABLE_TYPES:
      return L"There is no common media type between these pins.";
    case VFW_E_NOT_CONNECTED:
      return L"The operation cannot be performed because the pins are not connected.";
    case VFW_E_ALREADY_CONNECTED:
      return L"The pin is already connected.";
    case VFW_E_NO_ALLOCATOR:
      return L"No sample buffer allocator is available.";
    case VFW_E_NOT_COMMITTED:
      return L"Cannot allocate a sample when the allocator is not active.";
    case VFW_E_SIZENOTSET:
      return L"The buffer size was not set.";
    case VFW_E_ALREADY_COMMITTED:
      return L"Cannot change allocated memory while the filter is active.";
    case VFW_E_BUFFERS_OUTSTANDING:
      return L"One or more buffers are still active.";
    case VFW_E_CANNOT_CONNECT:
      return L"No combination of filters could be found to make the connection.";
    case VFW_E_WRONG_STATE:
      return L"The operation could not be performed because the filter is in the wrong state.";
    case VFW_E_TYPE_NOT_ACCEPTED:
      return L"This media type is not accepted.";
    case REGDB_E_CLASSNOTREG:
      return L"Class not registered.";
    default:
      return L"Unknown error.";
  }
}

// Joins the caller's text, the code as a decimal number from std::to_wstring, and ErrorText's
// sentence, separated by commas.
std::wstring FormatGraphError(const std::wstring& text, HRESULT hr) {
  return text + L", return code " + std::to_wstring(hr) + L", " + ErrorText(hr);
}

// Searches the five known categories in order, comparing GUIDs by value; on a match it writes the
// category and returns true, otherwise *out is left unchanged.
bool CategoryFromGuid(const GUID& id, DeviceCategory* out) {
  struct Entry {
    const GUID* id;
    DeviceCategory category;
  };
  static constexpr Entry kEntries[] = {
      {&CLSID_VideoInputDeviceCategory, DeviceCategory::VideoInput},
      {&CLSID_AudioInputDeviceCategory, DeviceCategory::AudioInput},
      {&CLSID_AudioRendererCategory, DeviceCategory::AudioRenderer},
      {&CLSID_AudioCompressorCategory, DeviceCategory::AudioCompressor},
      {&CLSID_VideoCompressorCategory, DeviceCategory::VideoCompressor},
  };
  for (const Entry& e : kEntries) {
    if (*e.id == id) {
      *out = e.category;
      return true;
    }
  }
  return false;
}

// The size check keeps the cast from reading past a block shorter than the structure; a longer
// block still passes.
const WAVEFORMATEX* MediaType::WaveFormat() const {
  if (formattype != FormatType::WaveFormatEx || format.size() < sizeof(WAVEFORMATEX))
    return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(format.data());
}

// Delegates to the const overload and casts constness away, so both share one set of checks.
WAVEFORMATEX* MediaType::WaveFormat() {
  return const_cast<WAVEFORMATEX*>(static_cast<const MediaType*>(this)->WaveFormat());
}

// Each layout is checked against its own full size, since the two structures differ in length and
// in where the picture header sits.
const BITMAPINFOHEADER* MediaType::VideoHeader() const {
  if (formattype == FormatType::VideoInfo && format.size() >= sizeof(VIDEOINFOHEADER)) {
    return &reinterpret_cast<const VIDEOINFOHEADER*>(format.data())->bmiHeader;
  }
  if (formattype == FormatType::VideoInfo2 && format.size() >= sizeof(VIDEOINFOHEADER2)) {
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(format.data())->bmiHeader;
  }
  return nullptr;
}

BITMAPINFOHEADER* MediaType::VideoHeader() {
  return const_cast<BITMAPINFOHEADER*>(static_cast<const MediaType*>(this)->VideoHeader());
}

// There is only a non-const form; it makes the same checks as VideoHeader and points into the
// block, so writing through it changes this MediaType.
REFERENCE_TIME* MediaType::AvgTimePerFrame() {
  if (formattype == FormatType::VideoInfo && format.size() >= sizeof(VIDEOINFOHEADER)) {
    return &reinterpret_cast<VIDEOINFOHEADER*>(format.data())->AvgTimePerFrame;
  }
  if (formattype == FormatType::VideoInfo2 && format.size() >= sizeof(VIDEOINFOHEADER2)) {
    return &reinterpret_cast<VIDEOINFOHEADER2*>(format.data())->AvgTimePerFrame;
  }
  return nullptr;
}

void MediaType::SetFormat(const void* data, size_t size) {
  format.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
}

// nBlockAlign divides bits by 8 before multiplying: 48000 Hz, 2 channels, 16 bits gives 16/8*2 = 4
// bytes per frame and 4*48000 = 192000 bytes per second.
WAVEFORMATEX MakePcmFormat(uint32_t rate, uint16_t channels, uint16_t bits) {
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = channels;
  wf.nSamplesPerSec = rate;
  wf.wBitsPerSample = bits;
  wf.nBlockAlign = static_cast<WORD>(bits / 8 * channels);
  wf.nAvgBytesPerSec = wf.nBlockAlign * rate;
  wf.cbSize = 0;
  return wf;
}

// Always labels the type Audio/PCM with fixed-size samples of one frame (lSampleSize =
// nBlockAlign), and stores exactly sizeof(WAVEFORMATEX) bytes of wf as the block.
MediaType MakeWaveMediaType(const WAVEFORMATEX& wf) {
  MediaType mt;
  mt.majortype = MajorType::Audio;
  mt.subtype = SubType::PCM;
  mt.formattype = FormatType::WaveFormatEx;
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = wf.nBlockAlign;
  mt.SetFormat(&wf, sizeof wf);
  return mt;
}

// The zero-initialised VIDEOINFOHEADER leaves rectangles and bit rates zero; lSampleSize comes
// from biSizeImage.
MediaType MakeVideoMediaType(SubType subtype, const BITMAPINFOHEADER& header,
                             REFERENCE_TIME avgTimePerFrame) {
  VIDEOINFOHEADER vih{};
  vih.AvgTimePerFrame = avgTimePerFrame;
  vih.bmiHeader = header;
  MediaType mt;
  mt.majortype = MajorType::Video;
  mt.subtype = subtype;
  mt.formattype = FormatType::VideoInfo;
  // MJPG frames vary in size, so only that subtype is marked as not fixed-size.
  mt.bFixedSizeSamples = subtype != SubType::MJPG;
  mt.bTemporalCompression = false;
  mt.lSampleSize = header.biSizeImage;
  mt.SetFormat(&vih, sizeof vih);
  return mt;
}

int BitsPerPixel(SubType subtype) {
  switch (subtype) {
    case SubType::RGB1:
      return 1;
    case SubType::RGB4:
      return 4;
    case SubType::RGB8:
      return 8;
    case SubType::RGB555:
    case SubType::RGB565:
    case SubType::YUY2:
    case SubType::UYVY:
      return 16;
    case SubType::RGB24:
      return 24;
    case SubType::RGB32:
      return 32;
    case SubType::YV12:
    case SubType::I420:
    case SubType::NV12:
      return 12;
    default:
      return 0;
  }
}

long PackedPictureBytes(SubType subtype, int w, int h) {
  if (subtype == SubType::YV12 || subtype == SubType::I420 || subtype == SubType::NV12) {
    // Luma plus two chroma planes of ceil(w/2) by ceil(h/2); a 5 x 3 picture needs 15 + 2*3*2 = 27
    // bytes.
    return static_cast<long>(w) * h + 2L * ((w + 1) / 2) * ((h + 1) / 2);
  }
  // The product is formed in long before the divide; RGB24 at 640 x 480 gives 640*480*24/8 =
  // 921600 bytes.
  return static_cast<long>(w) * h * BitsPerPixel(subtype) / 8;
}

}  // namespace mediagraph
