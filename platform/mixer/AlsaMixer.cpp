// The recording mixer over the ALSA simple mixer: capture volumes and switches of one card, and
// its enumerated capture source ("Capture Source", "Input Source") as the multiplexer.
#include <alsa/asoundlib.h>

#include <cstdlib>

#include "platform/log/PlatformLog.h"
#include "platform/mixer/RecordingMixer.h"

namespace platform {
namespace {

struct MixerClose {
  void operator()(snd_mixer_t* m) const { snd_mixer_close(m); }
};
using MixerPtr = std::unique_ptr<snd_mixer_t, MixerClose>;

// Longest item name read from a multiplexer; ALSA's own controls use at most 44 bytes.
constexpr size_t kItemNameBytes = 64;

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool HasCaptureControl(snd_mixer_elem_t* e) {
  return snd_mixer_selem_has_capture_volume(e) || snd_mixer_selem_has_capture_switch(e);
}

class AlsaMixer final : public IRecordingMixer {
 public:
  bool Open(const std::string& deviceNameHint) override;
  std::vector<RecLine> Lines() override;
  std::vector<int> MuxValues() override;
  bool SetMuxValues(const std::vector<int>& values) override;
  bool SetMute(size_t line, bool mute) override;
  bool SetVolumePercent(size_t line, int percent) override;

 private:
  struct Line {
    RecLine info;
    snd_mixer_elem_t* elem = nullptr;  // null for a multiplexer item without controls of its own
  };
  void Collect();
  snd_mixer_elem_t* Element(size_t line) const {
    return line < lines_.size() ? lines_[line].elem : nullptr;
  }

  MixerPtr mixer_;
  std::vector<Line> lines_;
  snd_mixer_elem_t* mux_ = nullptr;
  int muxItems_ = 0;
};

// The card whose name occurs in the hint, else the first card; -1 when there is none.
int ChooseCard(const std::string& hint) {
  int first = -1;
  for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) {
    if (first < 0) first = card;
    char* name = nullptr;
    if (snd_card_get_name(card, &name) != 0 || name == nullptr) continue;
    const bool named = *name != '\0' && Contains(hint, name);
    free(name);
    if (named) return card;
  }
  return first;
}

bool AlsaMixer::Open(const std::string& deviceNameHint) {
  mixer_.reset();
  lines_.clear();
  mux_ = nullptr;
  muxItems_ = 0;
  const int card = ChooseCard(deviceNameHint);
  if (card < 0) {
    PLATFORM_LOG_INFO("AlsaMixer::Open", "no sound card");
    return false;
  }
  snd_mixer_t* raw = nullptr;
  if (snd_mixer_open(&raw, 0) < 0) return false;
  MixerPtr mixer(raw);
  const std::string device = "hw:" + std::to_string(card);
  int err = snd_mixer_attach(raw, device.c_str());
  if (err >= 0) err = snd_mixer_selem_register(raw, nullptr, nullptr);
  if (err >= 0) err = snd_mixer_load(raw);
  if (err < 0) {
    PLATFORM_LOG_INFO("AlsaMixer::Open", "mixer of %s: %s", device.c_str(), snd_strerror(err));
    return false;
  }
  mixer_ = std::move(mixer);
  Collect();
  return true;
}

void AlsaMixer::Collect() {
  std::vector<snd_mixer_elem_t*> capture;
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer_.get()); e; e = snd_mixer_elem_next(e)) {
    if (!snd_mixer_selem_is_active(e)) continue;
    if (snd_mixer_selem_is_enumerated(e)) {
      if (!mux_ && snd_mixer_selem_is_enum_capture(e)) mux_ = e;
      continue;
    }
    if (HasCaptureControl(e)) capture.push_back(e);
  }
  auto line = [](snd_mixer_elem_t* e, const std::string& name) {
    Line l;
    l.elem = e;
    l.info.name = name;
    l.info.type = LineTypeFromName(name);
    l.info.hasMute = e && snd_mixer_selem_has_capture_switch(e);
    l.info.hasVolume = e && snd_mixer_selem_has_capture_volume(e);
    return l;
  };
  // The recorder's own stage leads, as the rules expect.
  snd_mixer_elem_t* stage = nullptr;
  for (snd_mixer_elem_t* e : capture) {
    if (LineTypeFromName(snd_mixer_selem_get_name(e)) == kRecLineDestination) {
      stage = e;
      lines_.push_back(line(e, snd_mixer_selem_get_name(e)));
      break;
    }
  }
  const int items = mux_ ? snd_mixer_selem_get_enum_items(mux_) : 0;
  if (items <= 0) {
    mux_ = nullptr;
    for (snd_mixer_elem_t* e : capture) {
      if (e != stage) lines_.push_back(line(e, snd_mixer_selem_get_name(e)));
    }
    return;
  }
  // With a multiplexer its items are the lines, last item first, each with the controls of the
  // element of the same name. Every item keeps its place, controls or not, so that the values
  // and the lines pair up.
  muxItems_ = items;
  for (int i = items - 1; i >= 0; --i) {
    char name[kItemNameBytes] = {};
    snd_mixer_selem_get_enum_item_name(mux_, static_cast<unsigned>(i), sizeof name - 1, name);
    snd_mixer_elem_t* controls = nullptr;
    for (snd_mixer_elem_t* e : capture) {
      if (e != stage && std::string(snd_mixer_selem_get_name(e)) == name) controls = e;
    }
    lines_.push_back(line(controls, name));
  }
}

std::vector<RecLine> AlsaMixer::Lines() {
  std::vector<RecLine> out;
  for (const Line& l : lines_) out.push_back(l.info);
  return out;
}

std::vector<int> AlsaMixer::MuxValues() {
  if (!mux_) return {};
  std::vector<int> values(static_cast<size_t>(muxItems_), 0);
  unsigned int item = 0;
  if (snd_mixer_selem_get_enum_item(mux_, SND_MIXER_SCHN_FRONT_LEFT, &item) == 0 &&
      item < values.size()) {
    values[values.size() - 1 - item] = 1;
  }
  return values;
}

bool AlsaMixer::SetMuxValues(const std::vector<int>& values) {
  if (!mux_ || values.size() != static_cast<size_t>(muxItems_)) return false;
  const int item = MuxItemFromValues(values);
  if (item < 0) return false;
  // Each channel of the source selects on its own; the first refusal marks the last channel.
  int set = 0;
  for (int ch = 0; ch <= SND_MIXER_SCHN_LAST; ++ch, ++set) {
    if (snd_mixer_selem_set_enum_item(mux_, static_cast<snd_mixer_selem_channel_id_t>(ch),
                                      static_cast<unsigned>(item)) < 0) {
      break;
    }
  }
  return set > 0;
}

bool AlsaMixer::SetMute(size_t line, bool mute) {
  snd_mixer_elem_t* e = Element(line);
  if (!e || !snd_mixer_selem_has_capture_switch(e)) return false;
  // ALSA's capture switch is on when the line records: the opposite of a mute.
  return snd_mixer_selem_set_capture_switch_all(e, mute ? 0 : 1) == 0;
}

bool AlsaMixer::SetVolumePercent(size_t line, int percent) {
  snd_mixer_elem_t* e = Element(line);
  if (!e || !snd_mixer_selem_has_capture_volume(e)) return false;
  long min = 0, max = 0;
  if (snd_mixer_selem_get_capture_volume_range(e, &min, &max) < 0) return false;
  const float value = static_cast<float>(max - min) * static_cast<float>(percent) / 100.0f +
                      static_cast<float>(min);
  return snd_mixer_selem_set_capture_volume_all(e, static_cast<long>(value)) == 0;
}

}  // namespace

std::unique_ptr<IRecordingMixer> MakeAlsaMixer() { return std::make_unique<AlsaMixer>(); }

RecLineType LineTypeFromName(const std::string& name) {
  if (Contains(name, "Capture") || Contains(name, "ADC")) return kRecLineDestination;
  if (Contains(name, "Mic")) return kRecLineMicrophone;
  if (Contains(name, "Line") || Contains(name, "Aux") || Contains(name, "CD")) {
    return kRecLineAnalog;
  }
  return kRecLineUndefined;
}

int MuxItemFromValues(const std::vector<int>& values) {
  for (size_t j = 0; j < values.size(); ++j) {
    if (values[j] == 1) return static_cast<int>(values.size() - 1 - j);
  }
  return -1;
}

}  // namespace platform
