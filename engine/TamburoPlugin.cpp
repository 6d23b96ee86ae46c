// The volume plug-in's loader.
#include "engine/TamburoPlugin.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "engine/LogWriter.h"

namespace {

std::mutex g_loadMu;
CreateControlVolumFn g_factory = nullptr;  // guarded by g_loadMu; set once, never unloaded

// A missing plug-in is looked for again on the next call: it may have been installed since.
CreateControlVolumFn LoadFactory() {
  std::lock_guard lock(g_loadMu);
  if (g_factory) return g_factory;
  const std::string folder = LogWriter::LibraryFolder();
  if (folder.empty()) {
    SC_LOG_INFO("CreateTamburoControl", "the engine library's folder is unknown");
    return nullptr;
  }
  const std::string path = folder + kTamburoFileName;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    SC_LOG_INFO("CreateTamburoControl", "no volume plug-in: %s", dlerror());
    return nullptr;
  }
  auto factory = reinterpret_cast<CreateControlVolumFn>(dlsym(library, kTamburoFactoryName));
  if (!factory) {
    SC_LOG_INFO("CreateTamburoControl", "%s has no %s", path.c_str(), kTamburoFactoryName);
    dlclose(library);
    return nullptr;
  }
  g_factory = factory;
  return g_factory;
}

}  // namespace

ITamburoControl* CreateTamburoControl(ITamburoNotify* notify) {
  CreateControlVolumFn factory = LoadFactory();
  return factory ? factory(notify) : nullptr;
}
