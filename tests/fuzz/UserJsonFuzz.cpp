// Fuzz target: user.json as the program reads it at start (code page 936 text, JSON, sealed
// password and stream key), and the same account saved and read again. Run by libFuzzer on one
// thread.
#include <cstdint>

#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "tests/fuzz/AccountChecks.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UseScratchProtector();
  const std::wstring path = Utf8ToWide(fuzz::WriteScratchFile("user.json", data, size));
  UserInfo record;
  const bool accepted = record.LoadUserInfo(path).empty();
  fuzz::RequireUsable(record);
  if (!accepted) return 0;

  fuzz::RequireSavedAlike(record);
  return 0;
}
