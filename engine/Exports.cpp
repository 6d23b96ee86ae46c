// The exported factory functions of libstreamcore.so; each returns an interface the host releases.
#include "engine/StreamcoreApi.h"
