// Recording-line selection: which way the capture points the sound card at its stereo mix or its
// microphone, the name test of the device path, and the line rules of the mixer path. Pure
// functions, save GetOsDateCode, which asks the sound server; called on the capture's creating
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mixer/RecordingMixer.h"

enum class RecordingLine { kStereoMix, kMicrophone };

// The release numbers the selection was designed around: what the version queries of the
// system it came from report.
struct OsVersion {
  bool haveNtNumbers = false;  // the kernel's own major and minor were read
  uint32_t ntMajor = 0;
  uint32_t ntMinor = 0;
  bool haveVersion = false;  // the version record was read
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t platformId = 2;  // 1: the 4.x consumer line; 2: the NT line
  bool workstation = true;
  bool x64 = false;
  bool serverR2 = false;
};

// The release date of a version as yyyymmdd; the bare major number for an unknown 4.x, 5.x or
// 6.x, and 0 for anything else.
uint32_t OsDateCodeFromVersion(const OsVersion& v);

// Release codes on this system: a reachable PulseAudio server stands for the device path, its
// absence for the mixer path.
inline constexpr uint32_t kPlugInPathCode = 20150729;
inline constexpr uint32_t kMixerPathCode = 20010824;
uint32_t GetOsDateCode();

// Releases from this date on select by device and volume plug-in; older ones through the mixer.
bool TakesPlugInPath(uint32_t code);

// Whether text contains needle, letters A-Z compared without case; never for an empty one.
bool ContainsIgnoringCase(const std::wstring& needle, const std::wstring& text);

// Whether an input's name marks it as the line wanted ("stereo mix" or "microphone").
bool IsLineCandidate(RecordingLine line, const std::wstring& deviceName);

// The mixer path: opens the mixer of the card named in deviceName (else the first card), selects
// the wanted line in its multiplexer when it has one, and unmutes and levels the lines. Always
// true: a missing mixer or a refused step changes nothing more.
bool SelectOnMixer(platform::IRecordingMixer& mixer, const std::string& deviceName,
                   RecordingLine line);
