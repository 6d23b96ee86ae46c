// Finds the volume plug-in beside the engine library and makes its object. Called from a
// capture's creating thread; the library is loaded once and stays loaded.
#pragma once

#include "engine/ITamburo.h"

// The plug-in's object for notify, or null when the plug-in is missing or makes none (logged).
// Only the absolute path beside the engine library is tried, never the loader's search path.
ITamburoControl* CreateTamburoControl(ITamburoNotify* notify);
