// The version table, the name test and the mixer rules of recording-line selection.
#include "engine/RecordingLine.h"

#include <algorithm>
#include <vector>

#include "engine/LogWriter.h"
#include "platform/pulse/PulseContext.h"
#include "platform/text/TextEncoding.h"

namespace {

// Levels the rules give a line they turn on.
constexpr int kOnPercent = 70;

// Only A-Z are folded. Every other character, including the non-ASCII needles, must match exactly.
wchar_t FoldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

// Name marks of the wanted line on the device path; the first is tried first.
constexpr const wchar_t* kStereoMixNeedles[] = {L"立体声混音", L"stereo"};
constexpr const wchar_t* kMicrophoneNeedles[] = {L"麦克", L"MIC"};
// The mixer path's stereo-mix mark: its line names are shorter.
constexpr const wchar_t* kStereoLineNeedles[] = {L"立体声", L"stereo"};

// The needles are tried in array order, and the first hit ends the search.
template <size_t N>
bool ContainsAny(const wchar_t* const (&needles)[N], const std::wstring& text) {
  return std::any_of(std::begin(needles), std::end(needles),
                     [&](const wchar_t* n) { return ContainsIgnoringCase(n, text); });
}

}  // namespace

// The kernel numbers win when read. Otherwise major*100+minor picks the case: 6.1 gives 20091022
// on a workstation and 20080314 otherwise.
uint32_t OsDateCodeFromVersion(const OsVersion& v) {
  if (v.haveNtNumbers) {
    if (v.ntMajor == 6 && v.ntMinor == 3) return 20121026;
    if (v.ntMajor == 10 && v.ntMinor == 0) return 20150729;
  }
  // If only the kernel numbers were read and they are neither 6.3 nor 10.0, the result is 0.
  if (!v.haveVersion) return 0;
  const uint32_t ws = v.workstation;
  switch (v.major * 100 + v.minor) {
    case 400:
      if (v.platformId == 2) return 19960729;
      if (v.platformId == 1) return 19950824;
      break;
    case 410:
      return 19980625;
    case 490:
      return 20000914;
    case 500:
      return 20000217;
    case 501:
      return 20010824;
    case 502:
      if (v.workstation && v.x64) return 20010825;
      return v.serverR2 ? 20030329 : 20030328;
    case 600:
      return ws ? 20070130 : 20080313;
    case 601:
      return ws ? 20091022 : 20080314;
    case 602:
      return ws ? 20121026 : 20120904;
    default:
      break;
  }
  // A version the switch does not know, such as 5.9 without kernel numbers, returns its bare
  // major, 5.
  if (v.major >= 4 && v.major <= 6) return v.haveNtNumbers ? v.ntMajor : v.major;
  return 0;
}

uint32_t GetOsDateCode() {
  std::string why;
  // The reason for a failed connection lands in why, only for the log line.
  const bool reachable =
      pulse::Context::Connect("Castora line selection", pulse::kDefaultTimeoutMs, &why) != nullptr;
  if (!reachable) SC_LOG_INFO("GetOsDateCode", "no sound server (%s): the mixer path", why.c_str());
  return reachable ? kPlugInPathCode : kMixerPathCode;
}

// This reduces to code >= 20070130. So kPlugInPathCode takes the plug-in path, while
// kMixerPathCode, 0 and any bare major number 4-6 take the mixer path.
bool TakesPlugInPath(uint32_t code) { return code != 0 && code > 20010824 && code >= 20070130; }

bool ContainsIgnoringCase(const std::wstring& needle, const std::wstring& text) {
  // An empty needle is refused here, because std::search would report a match at the start of any
  // text.
  if (needle.empty() || text.empty()) return false;
  auto at = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](wchar_t a, wchar_t b) { return FoldAscii(a) == FoldAscii(b); });
  return at != text.end();
}

bool IsLineCandidate(RecordingLine line, const std::wstring& deviceName) {
  return line == RecordingLine::kStereoMix ? ContainsAny(kStereoMixNeedles, deviceName)
                                           : ContainsAny(kMicrophoneNeedles, deviceName);
}

bool SelectOnMixer(platform::IRecordingMixer& mixer, const std::string& deviceName,
                   RecordingLine line) {
  using namespace platform;
  // A mixer that will not open leaves everything as it was and still returns true.
  if (!mixer.Open(deviceName)) return true;
  const std::vector<RecLine> lines = mixer.Lines();
  const bool stereo = line == RecordingLine::kStereoMix;
  std::vector<int> mux = mixer.MuxValues();

  if (!mux.empty()) {
    // The values pair with the lines after the recorder's own stage, which is switched on.
    size_t first = 0;
    if (!lines.empty() && lines[0].type == kRecLineDestination) {
      mixer.SetMute(0, false);
      mixer.SetVolumePercent(0, kOnPercent);
      first = 1;
    }
    // For mux values {a,b,c} and lines [destination, mic, analog, cd], mux[0] pairs with the mic,
    // mux[1] with analog and mux[2] with cd. Surplus values or lines are left untouched.
    const size_t pairs = std::min(mux.size(), lines.size() - first);
    for (size_t k = 0; k < pairs; ++k) {
      const size_t at = first + k;
      const RecLine& l = lines[at];
      bool on;
      int percent;
      if (stereo) {
        // When stereo mix is wanted, the microphone keeps its level but is not selected, so it
        // stays ready without feeding the recording.
        on = ContainsAny(kStereoLineNeedles, Utf8ToWide(l.name)) || l.type == kRecLineAnalog;
        percent = on || l.type == kRecLineMicrophone ? kOnPercent : 0;
      } else {
        on = l.type == kRecLineMicrophone;
        percent = on ? kOnPercent : 0;
      }
      mux[k] = on ? 1 : 0;
      mixer.SetVolumePercent(at, percent);
    }
    // The changed selection is written back in one call after every paired line has been levelled.
    mixer.SetMuxValues(mux);
    return true;
  }

  // Without a multiplexer, the destination and microphone are always unmuted at kOnPercent, and
  // analog lines too for stereo mix. Other lines are muted only for the microphone and left as
  // found for stereo mix.
  for (size_t at = 0; at < lines.size(); ++at) {
    const uint32_t type = lines[at].type;
    const bool on = type == kRecLineDestination || type == kRecLineMicrophone ||
                    (stereo && type == kRecLineAnalog);
    if (on) {
      mixer.SetMute(at, false);
      mixer.SetVolumePercent(at, kOnPercent);
    } else if (!stereo) {
      mixer.SetMute(at, true);
    }
  }
  return true;
}
