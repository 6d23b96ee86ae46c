// Creation of system filters by class id.
#include "platform/mediagraph/ClassFactory.h"

#include <mutex>
#include <new>

#include "platform/mediagraph/ColorConverter.h"
#include "platform/mediagraph/WindowRenderer.h"

namespace mediagraph {
namespace {

std::mutex& HookMutex() {
  static std::mutex* mu = new std::mutex();  // outlives every thread that creates filters
  return *mu;
}

// Heap-allocated and never freed, like the mutex. It is read and written only under HookMutex.
FilterFactoryHook& Hook() {
  static FilterFactoryHook* hook = new FilterFactoryHook();
  return *hook;
}

}  // namespace

HRESULT CreateFilterByClassId(const GUID& classId, std::shared_ptr<BaseFilter>* out) {
  if (!out) return E_POINTER;
  // Cleared first, so the built-in path leaves out empty on every failure.
  out->reset();
  {
    std::lock_guard lock(HookMutex());
    // While a hook is set, it answers for every class id and runs with the hook mutex held.
    if (Hook()) return Hook()(classId, out);
  }
  if (classId == CLSID_ColorSpaceConverter) {
    // The nothrow form turns an allocation failure into E_OUTOFMEMORY instead of an exception.
    auto* filter = new (std::nothrow) ColorConverter();
    if (!filter) return E_OUTOFMEMORY;
    out->reset(filter);
    return S_OK;
  }
  if (classId == CLSID_VideoMixingRenderer9) {
    auto* filter = new (std::nothrow) WindowRenderer();
    if (!filter) return E_OUTOFMEMORY;
    out->reset(filter);
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
}

void SetFilterFactoryHookForTests(FilterFactoryHook hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace mediagraph
