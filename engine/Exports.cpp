// The exported factory functions of libstreamcore.so; each returns an interface the host releases.
#include "engine/EngineFactory.h"
#include "engine/IVornManager.h"
#include "engine/RtmpManager.h"
#include "engine/StreamcoreApi.h"

extern "C" STREAMCORE_API IVornManager* CreateVornManager(IVornManagerNotify* notify) {
  return new RtmpManager(notify, DefaultEngineFactory());
}
