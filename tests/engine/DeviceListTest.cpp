// The device list: the renderer rule, kinds and categories, and the lists of a private PulseAudio
// daemon with same-named devices.
#include "engine/DeviceList.h"

#include <gtest/gtest.h>

#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/mediagraph/SyntheticAudioSource.h"
#include "tests/support/PulseServer.h"

using namespace mediagraph;

namespace {

// Deleter that lets std::unique_ptr hand the list back through Release; unique_ptr never calls it
// on null, so no check is needed.
struct ListReleaser {
  void operator()(IDeviceList* l) const { l->Release(); }
};
using ListPtr = std::unique_ptr<IDeviceList, ListReleaser>;

// Each input pairs a renderer name with whether it is a sound renderer. A name is kept if the flag
// is set, and kept again if it equals the one exact name, case included, so both together give two
// entries.
TEST(DeviceList, RendererRuleListsSoundRenderersAndTheExactNameIndependently) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, bool>> in;
    std::vector<std::wstring> want;
  };
  const Case cases[] = {
      {"another renderer is dropped", {{L"Other", false}}, {}},
      {"a sound renderer is listed", {{L"Speakers", true}}, {L"Speakers"}},
      {"the exact name is listed", {{L"Plimo Audio Render", false}}, {L"Plimo Audio Render"}},
      {"case variant and longer name dropped",
       {{L"plimo audio render", false}, {L"Plimo Audio Render 2", false}},
       {}},
      {"a sound renderer of that name is listed twice",
       {{L"Plimo Audio Render", true}},
       {L"Plimo Audio Render", L"Plimo Audio Render"}},
      {"order kept, duplicates kept",
       {{L"B", true}, {L"A", true}, {L"B", true}},
       {L"B", L"A", L"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors compare element by element, so the order and the duplicates in the output are
    // checked too.
    EXPECT_EQ(FilterAudioRenderers(c.in), c.want);
  }
}

class DeviceListWithTestDevices : public testing::Test {
 protected:
  // Hiding the system devices means only the devices added by a test are listed, whatever the
  // machine has; TearDown clears them so no test sees another's devices.
  void SetUp() override { TestDevices::HideSystemDevices(true); }
  void TearDown() override { TestDevices::Clear(); }
  void AddInput(const std::wstring& name) {
    TestDevices::Add(DeviceCategory::AudioInput, SyntheticAudioSource::Moniker(name, {}));
  }
};

TEST_F(DeviceListWithTestDevices, KindsMapToCategoriesAndOnlyZeroToFourAnswer) {
  // The list exists before any device is added, so each GetList call must enumerate afresh.
  ListPtr list(CDeviceList::Create(nullptr));
  ASSERT_TRUE(list);
  AddInput(L"Mic");
  AddInput(L"Mic");
  // Kind 1 is the audio input category, as the category lookup below confirms with the same three
  // names.
  const std::vector<std::wstring>* names = list->GetList(1);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(*names, (std::vector<std::wstring>{L"Mic", L"Mic"}));
  // Out of range: null, and the previous list stays.
  EXPECT_EQ(list->GetList(5), nullptr);
  EXPECT_EQ(list->GetList(-1), nullptr);
  EXPECT_EQ(names->size(), 2u);
  // A later call refills the same list.
  AddInput(L"Line");
  // The pointer stays the same and its contents are refilled, so a caller holding it sees each
  // later result.
  EXPECT_EQ(list->GetList(1), names);
  EXPECT_EQ(*names, (std::vector<std::wstring>{L"Mic", L"Mic", L"Line"}));
  // Kinds 0, 2, 3 and 4 answer with the same vector, empty here because only inputs were added.
  for (int kind : {0, 2, 3, 4}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(list->GetList(kind), names);
    EXPECT_TRUE(names->empty());
  }
  EXPECT_EQ(list->GetListByCategory(CLSID_AudioInputDeviceCategory)->size(), 3u);
  const GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // An unknown category yields an empty list, not null, since the result is dereferenced directly.
  EXPECT_TRUE(list->GetListByCategory(unknown)->empty());
}

TEST(DeviceListWithPulse, ShowsTheDaemonsInputsAndRenderersInOrder) {
  if (!testsupport::HaveProgram("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
  testsupport::PulseServer server;
  ASSERT_TRUE(server.Start());
  server.ApplyToProcessEnv();
  // Two inputs and two renderers that share their names.
  for (const char* source : {"twin1", "twin2"}) {
    server.Pactl({"load-module", "module-sine-source", std::string("source_name=") + source,
                  "rate=48000", "source_properties=device.description=TwinMic"});
  }
  server.Pactl({"load-module", "module-null-sink", "sink_name=spk2",
                "sink_properties=device.description=TestSpeaker"});

  ListPtr list(CDeviceList::Create(nullptr));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list->GetList(1),
            (std::vector<std::wstring>{L"Sine source at 440 Hz", L"TwinMic", L"TwinMic",
                                       L"Monitor of TestSpeaker", L"Monitor of TestSpeaker"}));
  EXPECT_EQ(*list->GetList(2), (std::vector<std::wstring>{L"TestSpeaker", L"TestSpeaker"}));
  // Kind 0 may list nothing; if it lists anything, its first name must not be empty.
  EXPECT_TRUE(list->GetList(0)->empty() || !list->GetList(0)->front().empty());
}

}  // namespace
