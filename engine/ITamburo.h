// The volume plug-in's interface: libTamburo.so, a module that lies beside the engine library,
// unmutes the recording input the capture names and sets its level. The capture hands the
// factory its own notify (which has no operations) and keeps the object it gets; the operations
// come from the capture's creating thread.
#pragma once

class ITamburoNotify {
 protected:
  ~ITamburoNotify() = default;
};

class ITamburoControl {
 public:
  // The input to act on, by the name the device list shows (UTF-8).
  virtual void SetDevice(const char* deviceName) = 0;
  // 0 unmutes, anything else mutes.
  virtual void SetMute(int mute) = 0;
  // Percent of the input's nominal level, 0 to 100.
  virtual void SetVolume(int percent) = 0;
  // Ends the object.
  virtual void Release() = 0;

 protected:
  ~ITamburoControl() = default;
};

// The plug-in's one export; null when no object can be made.
extern "C" {
using CreateControlVolumFn = ITamburoControl* (*)(ITamburoNotify* notify);
}
inline constexpr char kTamburoFactoryName[] = "CreateControlVolum";
inline constexpr char kTamburoFileName[] = "libTamburo.so";
