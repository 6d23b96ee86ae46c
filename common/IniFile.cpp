// One INI file in memory; no shared state.
#include "common/IniFile.h"

#include <string_view>

#include "common/FileUtil.h"

namespace {

// DUMP.ini holds nothing secret and is read by the uploader, a separate program of the same user.
constexpr mode_t kNewFileMode = 0644;

}  // namespace

void RemoveSpace(std::string& text) { std::erase(text, ' '); }

bool IniFile::Load(const std::string& path) {
  std::string bytes;
  if (!ReadFileBytes(path, bytes)) return false;
  std::string section;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CR LF files

    // Only a leading "[" opens a section: a value such as http://[::1]:8080/ must not.
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '[') {
      size_t close = line.find(']', first + 1);
      if (close != std::string_view::npos) {
        section = std::string(line.substr(first + 1, close - first - 1));
      }
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(line.substr(0, equals));
    std::string value(line.substr(equals + 1));
    RemoveSpace(key);
    RemoveSpace(value);
    if (section.empty() || key.empty() || value.empty()) continue;
    m_sections[section].emplace(std::move(key), std::move(value));  // the first occurrence wins
  }
  return true;
}

std::string IniFile::GetValue(const std::string& section, const std::string& key) const {
  auto s = m_sections.find(section);
  if (s == m_sections.end()) return {};
  auto k = s->second.find(key);
  return k == s->second.end() ? std::string() : k->second;
}

void IniFile::SetValue(const std::string& section, const std::string& key,
                       const std::string& value) {
  m_sections[section][key] = value;
}

int IniFile::Save(const std::string& path) const {
  std::string text;
  for (const auto& [section, keys] : m_sections) {
    text += "[" + section + "]\n";
    for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
  }
  return WriteFileAtomically(path, text, kNewFileMode).empty() ? 1 : -1;
}
