// Wires the library's own objects into the manager. A creator stays empty until its object is
// part of the library; the manager then behaves as when the object cannot be made.
#include "engine/EngineFactory.h"

EngineFactory DefaultEngineFactory() {
  EngineFactory factory;
  return factory;
}
