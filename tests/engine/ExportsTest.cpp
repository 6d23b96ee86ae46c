// The engine library exports its factory functions and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "engine/IAudioCapture.h"
#include "engine/IDesktopAudioCapture.h"
#include "engine/IDeviceList.h"
#include "engine/IVideoCapture.h"
#include "engine/IVideoShowVMR.h"
#include "engine/IVornManager.h"
#include "engine/RtmpStreamer/IRtmpStreamer.h"
#include "engine/TuvoCapture/IADFilter.h"
#include "engine/TuvoCapture/ITuvoCapture.h"

#include "tests/support/TestSupport.h"

namespace {

TEST(Exports, OnlyFactoryFunctionsAreVisible) {
  ASSERT_TRUE(testsupport::HaveProgram("nm"));
  int code = -1;
  std::string out = testsupport::RunCommand({"nm", "-D", "--defined-only", STREAMCORE_PATH}, &code);
  ASSERT_EQ(code, 0);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // "addr T name": only code and data symbols count; a factory name starts with Create or Load.
    std::istringstream fields(line);
    std::string addr, type, name;
    fields >> addr >> type >> name;
    // Each nm line reads "address type name". Only code (T), data (D), zero-filled data (B) and
    // weak (W) symbols are checked. A line with fewer fields leaves type empty, so it is skipped
    // here.
    if (type != "T" && type != "D" && type != "B" && type != "W") continue;
    if (name == "_init" || name == "_fini") continue;
    // Section markers the linker adds once a linked library (libxcb) carries them; not code.
    if (name == "__bss_start" || name == "_edata" || name == "_end") continue;
    // rfind(prefix, 0) == 0 tests for a prefix, so "CreateStreamer" and "LoadX" pass; the extra
    // find admits a C++ factory whose mangled name, such as "_Z12CreateFilterP15IADFilterNotify",
    // starts with "_Z" but contains CreateFilter.
    bool factory = name.rfind("Create", 0) == 0 || name.rfind("Load", 0) == 0 ||
                   name.find("CreateFilter") != std::string::npos;
    EXPECT_TRUE(factory) << "unexpected export: " << name;
  }
}

// dlsym looks the factory up by its plain name, so this fails if CreateVornManager ever gets C++
// linkage. The manager is made with a null notify, so it must run without a host.
TEST(Exports, ManagerIsMadeThroughTheLoadedLibrary) {
  testsupport::TempDir logs;
  setenv("STREAMCORE_LOG_DIR", logs.path().c_str(), 1);
  void* lib = dlopen(STREAMCORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Create = IVornManager* (*)(IVornManagerNotify*);
  auto create = reinterpret_cast<Create>(dlsym(lib, "CreateVornManager"));
  ASSERT_NE(create, nullptr) << dlerror();
  // Every call below runs with no host behind the manager, so none of them may need the notify.
  IVornManager* manager = create(nullptr);
  ASSERT_NE(manager, nullptr);
  manager->setCaptrueArea(643, 482, 10, 20);  // logs through the library's own log
  const wchar_t** names = nullptr;
  unsigned count = 1;
  EXPECT_EQ(manager->GetVideoDeviceNames(&names, &count), 0);
  EXPECT_EQ(manager->GetSourceMode(), kSourceScreen);
  manager->Release();
  // Not closed: the engine keeps its log and its lock until the process ends.
}

TEST(Exports, DeviceListMicrophoneCameraAndDesktopSoundAreMadeThroughTheLoadedLibrary) {
  testsupport::TempDir logs;
  setenv("STREAMCORE_LOG_DIR", logs.path().c_str(), 1);
  // The sound server is pointed at a socket path inside an empty temporary directory, so no server
  // can answer. The empty input list, the failed microphone and the null desktop capture below all
  // depend on this.
  setenv("PULSE_SERVER", ("unix:" + logs.path() + "/no-server").c_str(), 1);
  void* lib = dlopen(STREAMCORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto createList = reinterpret_cast<decltype(&CreateDeviceList)>(dlsym(lib, "CreateDeviceList"));
  auto createMic =
      reinterpret_cast<decltype(&CreateAudioCapture)>(dlsym(lib, "CreateAudioCapture"));
  ASSERT_NE(createList, nullptr);
  ASSERT_NE(createMic, nullptr);
  IDeviceList* list = createList(nullptr);
  ASSERT_NE(list, nullptr);
  // Kind 5 yields no list at all, while kind 1 yields a list that is empty.
  EXPECT_EQ(list->GetList(5), nullptr);
  ASSERT_NE(list->GetList(1), nullptr);
  EXPECT_TRUE(list->GetList(1)->empty());  // no sound server: no inputs, and no hang
  list->Release();
  // No input to open: null, with the texts of the failed build.
  int channels = 2, rate = 44100;
  uint16_t bits = 16;
  bool ok = true;
  std::string error;
  // The microphone factory reports failure three ways: a null result, ok set to false, and the
  // error text filled in.
  EXPECT_EQ(createMic(nullptr, 0, "Mic", 0, 1, &channels, &rate, &bits, &ok, &error), nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "AudioCapture create audio capture device errAudioCapture create err");

  auto createCamera =
      reinterpret_cast<decltype(&CreateVideoCapture)>(dlsym(lib, "CreateVideoCapture"));
  ASSERT_NE(createCamera, nullptr);
  int width = 640, height = 480, fps = 25;
  ok = true;
  error.clear();
  // The name matches no device, so building the camera fails even where cameras exist, and the
  // result is the same null, ok and error triple.
  EXPECT_EQ(createCamera(nullptr, 0, "No camera is called this", 0, 1, &width, &height, &fps, &ok,
                         &error),
            nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "Dorvex VideoCapture Filter build errHD videocapture create err");

  // No sound server, so no sink to record: null.
  auto createDesktop = reinterpret_cast<decltype(&CreateDesktopAudioCapture)>(
      dlsym(lib, "CreateDesktopAudioCapture"));
  ASSERT_NE(createDesktop, nullptr);
  EXPECT_EQ(createDesktop(nullptr), nullptr);
}

TEST(Exports, StreamerIsMadeThroughTheLoadedLibrary) {
  testsupport::TempDir logs;
  setenv("STREAMCORE_LOG_DIR", logs.path().c_str(), 1);
  void* lib = dlopen(STREAMCORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto create = reinterpret_cast<decltype(&CreateStreamer)>(dlsym(lib, "CreateStreamer"));
  ASSERT_NE(create, nullptr) << dlerror();
  // Port 1 on loopback has no listener. The test never publishes, so it only needs creation to
  // succeed and a push before any encoder setup to return -1.
  IRtmpStreamer* streamer = create("rtmp://127.0.0.1:1/live/x", nullptr);
  ASSERT_NE(streamer, nullptr);
  const char sound[4096] = {};
  EXPECT_EQ(streamer->PushAudio(sound, sizeof sound, 0), -1);  // no encoder opened yet
  streamer->Release();
}

// Without a display (or a host) the preview shows nothing, and going live does not fail for it.
TEST(Exports, PreviewIsMadeThroughTheLoadedLibraryAndNeedsNoDisplay) {
  testsupport::TempDir logs;
  setenv("STREAMCORE_LOG_DIR", logs.path().c_str(), 1);
  // DISPLAY names a display that cannot be opened, so Start must still return true with an empty
  // error.
  setenv("DISPLAY", ":no-such-display", 1);
  void* lib = dlopen(STREAMCORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto create = reinterpret_cast<decltype(&CreateVideoShowVMR)>(dlsym(lib, "CreateVideoShowVMR"));
  ASSERT_NE(create, nullptr) << dlerror();
  IVideoShowVMR* preview = create();
  ASSERT_NE(preview, nullptr);
  preview->SetMode(0);
  // The fields are size 40, 64x48 pixels, one plane, 24 bits, BI_RGB and 64*48*3 = 9216 bytes. The
  // picture pushed below has exactly that length.
  BITMAPINFOHEADER header{40, 64, 48, 1, 24, BI_RGB, 64 * 48 * 3, 0, 0, 0, 0};
  std::wstring error;
  EXPECT_TRUE(preview->Start(&header, 0x1234, &error));
  EXPECT_EQ(error, L"");
  const std::vector<uint8_t> picture(64 * 48 * 3, 0x80);
  EXPECT_TRUE(preview->PushFrameGdi(picture.data(), static_cast<int>(picture.size()), nullptr));
  EXPECT_TRUE(preview->PushFrame(picture.data(), static_cast<int>(picture.size()), &error));
  preview->Stop();
  preview->Release();
}

TEST(Exports, MediaFileSourceAndFilterAreMadeThroughTheLoadedLibrary) {
  testsupport::TempDir logs;
  setenv("STREAMCORE_LOG_DIR", logs.path().c_str(), 1);
  void* lib = dlopen(STREAMCORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto createSource =
      reinterpret_cast<decltype(&CreateTuvoCapture)>(dlsym(lib, "CreateTuvoCapture"));
  ASSERT_NE(createSource, nullptr) << dlerror();
  // The file is never written. The source is still created, and the missing file shows only when
  // Play returns false.
  ITuvoCapture* source =
      createSource(nullptr, (logs.path() + "/missing.mp4").c_str(), 320, 240, 0, 0, 15);
  ASSERT_NE(source, nullptr);
  EXPECT_FALSE(source->Play());  // no such file
  source->Release();
  // CreateFilter keeps C++ linkage, as its callers declare it.
  auto createFilter =
      reinterpret_cast<decltype(&CreateFilter)>(dlsym(lib, "_Z12CreateFilterP15IADFilterNotify"));
  ASSERT_NE(createFilter, nullptr) << dlerror();
  IADFilter* filter = createFilter(nullptr);
  ASSERT_NE(filter, nullptr);
  // Init takes the filter description "null" and a 4x4 picture.
  EXPECT_EQ(filter->Init("null", 4, 4, 3 /* AV_PIX_FMT_BGR24 */), 0);
  filter->Release();
}

}  // namespace
