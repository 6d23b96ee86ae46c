// What the account fuzz targets demand of a record that a login reply or user.json filled: values
// the engine and the windows can use, and a stored form that reads back as the same account.
// Single-threaded, like the fuzzing loop.
#pragma once

#include "common/UserInfo.h"

namespace fuzz {

// Seals the stored secrets with a key in the scratch folder, never the user's own.
void UseScratchProtector();
// The promise of the fallbacks: no volume, frame rate, size or list index the program cannot use.
void RequireUsable(const UserInfo& record);
// An accepted account saved as user.json reads back as the same account: the publish settings,
// everything analytics sees, and the sealed password and stream key.
void RequireSavedAlike(const UserInfo& record);

}  // namespace fuzz
