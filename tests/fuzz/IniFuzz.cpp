// Fuzz target: HtmlURL.ini and DUMP.ini as read by IniFile, and the configuration record that
// HtmlURL.ini fills. Run by libFuzzer on one thread.
#include <cstdint>

#include "common/AppConfig.h"
#include "common/IniFile.h"
#include "common/TextConvert.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteScratchFile("HtmlURL.ini", data, size);

  IniFile ini;
  fuzz::Require(ini.Load(path), "a readable file did not load");
  for (const char* key : {"URL", "COUNTLY_PORT", "FFMPEG_LOG", "DumpStatus"}) {
    std::string value = ini.GetValue("PARAMS", key);
    fuzz::Require(value.find(' ') == std::string::npos, "a stored value holds a space");
  }
  // What was loaded saves, and the saved file loads again.
  const std::string saved = fuzz::ScratchPath("DUMP.ini");
  fuzz::Require(ini.Save(saved) == 1, "saving failed");
  IniFile again;
  fuzz::Require(again.Load(saved), "the saved file did not load");

  AppConfig config;
  fuzz::Require(config.LoadAppIni(Utf8ToWide(path)).empty(), "a readable file was refused");
  fuzz::Require(config.COUNTLY_PORT > 0 && config.COUNTLY_PORT <= 65535, "a port outside 1..65535");
  fuzz::Require(config.FFMPEG_LOG == 0 || config.FFMPEG_LOG == 1, "a switch other than 0 or 1");
  fuzz::Require(config.ENVIRON == "debug" || config.ENVIRON == "prod", "an unknown environment");
  return 0;
}
