// Fuzz target: the login service's reply as the login takes it (a JSON body into the account
// record), and the record's stored form read back. Run by libFuzzer on one thread.
#include <cpprest/json.h>

#include <cstdint>
#include <string>

#include "common/UserInfo.h"
#include "tests/fuzz/AccountChecks.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UseScratchProtector();
  web::json::value reply;
  try {
    reply = web::json::value::parse(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    // The login reports a body that is not JSON as its error text. Not only json_exception: the
    // parser throws std::range_error for a broken surrogate pair such as "\ud83d\ufe00".
    return 0;
  }
  UserInfo record;
  const bool accepted = record.FromJson(reply).empty();
  fuzz::RequireUsable(record);
  if (!accepted) return 0;
  fuzz::Require(record.Flag == 100, "an accepted reply without the login flag");

  // After a login the program stores the account in user.json.
  fuzz::RequireSavedAlike(record);
  return 0;
}
