// Marks the engine library's exported factory functions; everything else stays hidden.
#pragma once

#define STREAMCORE_API __attribute__((visibility("default")))
