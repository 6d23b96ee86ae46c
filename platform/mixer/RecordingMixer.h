// The sound card's recording mixer as the recording-line rules see it: the lines that feed the
// recorder, each with an optional switch and volume, and the multiplexer that picks one of them.
// Backends: the ALSA simple mixer (AlsaMixer.cpp); tests drive the rules through a fake. An
// object lives for one selection and is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// What a line carries, as the rules tell lines apart.
enum RecLineType : uint32_t {
  kRecLineUndefined = 0x1000,
  kRecLineDestination = 7,  // the recorder's own input stage ("Capture", "ADC")
  kRecLineMicrophone = 0x1003,
  kRecLineAnalog = 0x100A,  // line in, aux, CD
};

struct RecLine {
  std::string name;  // UTF-8
  uint32_t type = kRecLineUndefined;
  bool hasMute = false;
  bool hasVolume = false;
};

class IRecordingMixer {
 public:
  virtual ~IRecordingMixer() = default;
  // Opens the mixer of the card whose name occurs in deviceNameHint, else of the first card.
  // False when there is no card or its mixer cannot be opened.
  virtual bool Open(const std::string& deviceNameHint) = 0;
  // The recording lines that have a switch or a volume: the recorder's own stage first when it
  // has one. With a multiplexer, the lines after it are its items, last item first.
  virtual std::vector<RecLine> Lines() = 0;
  // One value per multiplexer item, last item first (1: selected); empty without a multiplexer.
  virtual std::vector<int> MuxValues() = 0;
  virtual bool SetMuxValues(const std::vector<int>& values) = 0;
  // A line index as Lines() gives it. False when the line has no such control or the card
  // refuses the change.
  virtual bool SetMute(size_t line, bool mute) = 0;
  virtual bool SetVolumePercent(size_t line, int percent) = 0;
};

// The ALSA backend, not yet opened.
std::unique_ptr<IRecordingMixer> MakeAlsaMixer();

// The kind of line a mixer control's name tells: "Capture"/"ADC" the recorder's stage, any
// "Mic" a microphone, "Line"/"Aux"/"CD" an analog input, anything else undefined.
RecLineType LineTypeFromName(const std::string& name);

// An ALSA multiplexer selects exactly one item: the item of the first value that is 1 (values
// run last item first), or -1 when no value is 1.
int MuxItemFromValues(const std::vector<int>& values);

}  // namespace platform
