// The account fuzz targets' checks; single-threaded, like the fuzzing loop.
#include "tests/fuzz/AccountChecks.h"

#include <cstdint>
#include <utility>

#include "common/TextConvert.h"
#include "common/TextUtil.h"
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
  // Output sizes the engine takes, and bit rates that stay inside an int once the engine proxy
  // multiplies them out (video by 1024, audio by 1000).
  const auto size = ParseResolution(r._outResoluton, L"x", 0, 0);
  for (auto [w, h] : {std::pair{r._vDWidth, r._vDHeight}, size}) {
    Require(w >= 16 && w <= 4096 && h >= 16 && h <= 2304, "an output size outside 16..4096x2304");
  }
  const auto inInt = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  for (int32_t rate : {r.VDBitRate, r.VCBitRate, r.VFBitRate}) {
    Require(inInt(int64_t{rate} * 1024), "a video bit rate beyond an int");
  }
  Require(inInt(int64_t{r.ADBitRate} * 1000), "an audio bit rate beyond an int");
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
