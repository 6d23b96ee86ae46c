// The preview window. Created, started, stopped and released on the manager's host thread;
// pictures are pushed from the engine's video threads.
#pragma once

#include <cstdint>
#include <string>

#include "engine/StreamcoreApi.h"
#include "platform/wintypes.h"

class IVideoShowVMR {
 public:
  // Shows pictures described by header inside the host window; failure texts go to *error.
  virtual bool Start(const BITMAPINFOHEADER* header, WindowHandle host, std::wstring* error) = 0;
  virtual void Stop() = 0;
  virtual bool PushFrame(const uint8_t* data, int length, std::wstring* error) = 0;
  virtual bool PushFrameGdi(const uint8_t* data, int length, void* unused) = 0;
  // 1 graphs, 0 direct painting.
  virtual void SetMode(int mode) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IVideoShowVMR() = default;
};

extern "C" STREAMCORE_API IVideoShowVMR* CreateVideoShowVMR();
