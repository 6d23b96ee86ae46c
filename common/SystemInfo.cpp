// What the program reports about the machine. No shared state.
#include "common/SystemInfo.h"

#include <sys/utsname.h>

#include <string_view>

#include "common/FileUtil.h"
#include "platform/screen/ScreenSize.h"

namespace {

// The value of PRETTY_NAME in os-release text: shell-style, optionally quoted, with backslash
// escapes inside double quotes. Empty when the key is missing.
std::string PrettyName(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view value = line.substr(kKey.size());
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    char quote = value.empty() ? '\0' : value.front();
    if ((quote != '"' && quote != '\'') || value.size() < 2 || value.back() != quote) {
      return std::string(value);
    }
    value = value.substr(1, value.size() - 2);
    std::string result;
    for (size_t i = 0; i < value.size(); ++i) {
      if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
      result += value[i];
    }
    return result;
  }
  return {};
}

}  // namespace

std::string GetScreenResolution() {
  std::optional<platform::ScreenInfo> screens = platform::QueryScreens();
  if (!screens) return {};
  return std::to_string(screens->primaryWidth) + "x" + std::to_string(screens->primaryHeight);
}

std::string GetOsName() { return GetOsNameFrom("/etc/os-release", "/usr/lib/os-release"); }

std::string GetOsNameFrom(const std::string& osRelease, const std::string& fallbackOsRelease) {
  for (const std::string& path : {osRelease, fallbackOsRelease}) {
    std::string text;
    if (!ReadFileBytes(path, text)) continue;
    std::string name = PrettyName(text);
    if (!name.empty()) return name;
  }
  struct utsname system {};
  if (uname(&system) == 0 && system.release[0] != '\0') {
    return std::string("Linux ") + system.release;
  }
  return "UNKNOWN";
}
