// The account fuzz targets' checks; single-threaded, like the fuzzing loop.
#include "tests/fuzz/AccountChecks.h"

#include <cstdint>

#include "common/TextConvert.h"
#include "platform/dataprotect/DataProtector.h"
#include "tests/fuzz/FuzzSupport.h"

namespace fuzz {

void UseScratchProtector() {
  static const bool installed = [] {
    SetDataProtector(MakeKeyFileProtector(ScratchPath("keys")));
    return true;
  }();
  (void)installed;
}

void RequireUsable(const UserInfo& r) {
  Require(r._iVolume >= 0 && r._iVolume <= 100, "volume outside 0..100");
  // The desktop source runs at VDFPS + 3 frames per second (in 64 bits here: the reply may carry
  // the largest 32-bit number).
  Require(int64_t{r.VDFPS} + 3 >= 1 && r.VCFPS >= 1 && r.VFFPS >= 1, "a frame rate below 1");
  Require(r._vDWidth >= 1 && r._vDHeight >= 1, "an output size below 1");
  Require(r._audioIndex >= 0 && r._camIndex >= 0, "a negative device index");
  Require(r._iResolutionIndex >= 0 &&
              static_cast<size_t>(r._iResolutionIndex) < r._vecOutResolution.size(),
          "a resolution index outside the list");
  for (const std::wstring* method : {&r.VD_method, &r.VC_method, &r.VF_method}) {
    Require(*method == L"cbr" || *method == L"vbr", "a rate-control method other than cbr or vbr");
  }
}

void RequireSavedAlike(const UserInfo& record) {
  const std::wstring saved = Utf8ToWide(ScratchPath("saved.json"));
  Require(record.SaveUserInfo(saved).empty(), "an accepted account was not saved");
  UserInfo reread;
  Require(reread.LoadUserInfo(saved).empty(), "the saved account was refused");
  Require(reread.GetPublishJson() == record.GetPublishJson(), "the publish settings changed");
  Require(reread.ToMap() == record.ToMap(), "the account's analytics entries changed");
  Require(reread.pwd == record.pwd && reread.StrKey == record.StrKey,
          "the password or stream key did not survive saving");
}

}  // namespace fuzz
