// What the fuzz targets share: a private scratch folder per fuzzing process (removed when the
// process ends) for parsers that read files, and the check that ends a run on a broken promise.
// Fuzz targets run single-threaded, so no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A path in the process's private folder; the same name always gives the same path.
std::string ScratchPath(const std::string& name);
// Writes the bytes to ScratchPath(name), replacing what was there, and returns that path.
std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);
// Aborts with the text when ok is false, so libFuzzer keeps the input as a crash.
void Require(bool ok, const char* what);

}  // namespace fuzz
