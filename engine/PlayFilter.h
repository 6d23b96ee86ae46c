// CPlayFilter: the preview graph's picture source. Its one output pin offers the RGB type of the
// preview's picture header and delivers the last picture handed to it, once, on its streaming
// thread, untimed. Threads: SetFrame on the picture producer; the pin's media-type and state
// operations on the graph's control thread; FillBuffer on the pin's streaming thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/ByteBuffer.h"
#include "platform/mediagraph/SourceStream.h"

// {A3C8AD2C-107A-45C1-B49D-95D73266E4D6}
constexpr GUID CLSID_PlayFilter = {
    0xA3C8AD2C, 0x107A, 0x45C1, {0xB4, 0x9D, 0x95, 0xD7, 0x32, 0x66, 0xE4, 0xD6}};

class CPlayFilterOutpuPin : public mediagraph::SourceStream {
 public:
  // header: the pictures' header; their type is the RGB type of its width, height and depth.
  CPlayFilterOutpuPin(mediagraph::BaseFilter* filter, int frameLimit,
                      const BITMAPINFOHEADER& header);
  ~CPlayFilterOutpuPin() override;

  // Keeps a copy of the picture for delivery, replacing one not delivered yet. The engine's rows
  // come top-down while the type's positive height says bottom-up, so they are stored in reverse
  // order. False above the frame limit or without memory for the copy.
  bool SetFrame(const uint8_t* data, int length);

  // The pin's own type only, and only with a height that is not negative (E_INVALIDARG else).
  HRESULT CheckMediaType(const mediagraph::MediaType& mt) override;
  // Position 0: the pin's type; below 0 E_INVALIDARG; above VFW_S_NO_MORE_ITEMS.
  HRESULT GetMediaType(int position, mediagraph::MediaType* mt) override;
  // One buffer of the frame limit; E_FAIL when less is granted.
  HRESULT DecideBufferSize(mediagraph::MemAllocator* allocator,
                           mediagraph::AllocatorProperties* request) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

 protected:
  // Waits for a picture and copies it into the sample: a sync point, no times.
  HRESULT FillBuffer(mediagraph::MediaSample* sample) override;

 private:
  const int frameLimit_;
  const int rowBytes_;  // of the header's pictures
  const int rows_;
  mediagraph::MediaType type_;

  std::mutex pictureMu_;
  std::condition_variable pictureChanged_;
  ByteBuffer picture_;     // guarded by pictureMu_
  bool pending_ = false;   // guarded by pictureMu_
  bool stopping_ = false;  // guarded by pictureMu_
};

class CPlayFilter : public mediagraph::BaseFilter {
 public:
  CPlayFilter(int frameLimit, const BITMAPINFOHEADER& header);
  ~CPlayFilter() override;

  int GetPinCount() override { return 1; }
  mediagraph::BasePin* GetPin(int n) override;
  CPlayFilterOutpuPin* OutputPin() { return &pin_; }

 private:
  CPlayFilterOutpuPin pin_;
};
