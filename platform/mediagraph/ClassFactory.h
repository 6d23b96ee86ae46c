// System filters created by class id, as the capture graphs ask for them. Any thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/mediagraph/BaseFilter.h"

namespace mediagraph {

// The colour space converter by CLSID_ColorSpaceConverter, the window renderer by
// CLSID_VideoMixingRenderer9; REGDB_E_CLASSNOTREG for an id this layer has no filter for.
HRESULT CreateFilterByClassId(const GUID& classId, std::shared_ptr<BaseFilter>* out);

// Tests only: a hook that answers in place of the factory (to force a creation failure); an
// empty function restores the factory.
using FilterFactoryHook = std::function<HRESULT(const GUID&, std::shared_ptr<BaseFilter>*)>;
void SetFilterFactoryHookForTests(FilterFactoryHook hook);

}  // namespace mediagraph
