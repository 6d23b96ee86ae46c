// The engine library exports its factory functions and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "engine/IVornManager.h"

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
    if (type != "T" && type != "D" && type != "B" && type != "W") continue;
    if (name == "_init" || name == "_fini") continue;
    // Section markers the linker adds once a linked library (libxcb) carries them; not code.
    if (name == "__bss_start" || name == "_edata" || name == "_end") continue;
    bool factory = name.rfind("Create", 0) == 0 || name.rfind("Load", 0) == 0 ||
                   name.find("CreateFilter") != std::string::npos;
    EXPECT_TRUE(factory) << "unexpected export: " << name;
  }
}

TEST(Exports, ManagerIsMadeThroughTheLoadedLibrary) {
  testsupport::TempDir logs;
  setenv("STREAMCORE_LOG_DIR", logs.path().c_str(), 1);
  void* lib = dlopen(STREAMCORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Create = IVornManager* (*)(IVornManagerNotify*);
  auto create = reinterpret_cast<Create>(dlsym(lib, "CreateVornManager"));
  ASSERT_NE(create, nullptr) << dlerror();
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

}  // namespace
