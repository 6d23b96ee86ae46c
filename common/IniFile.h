// One INI file in memory: sections of keys and values, byte for byte, ordered by byte-wise
// comparison. Used for HtmlURL.ini (read) and DUMP.ini (read and written). An object belongs to
// one thread at a time.
#pragma once

#include <map>
#include <string>

class IniFile {
 public:
  // Adds the file's values (paths are UTF-8). A line whose first non-blank character is "[" sets
  // the section to the text up to the next "]"; a line with "=" gives key and value, both without
  // spaces, kept only when section, key and value are non-empty; the first value of a key wins.
  // There is no comment syntax. False when the file cannot be read; the object is then unchanged.
  bool Load(const std::string& path);
  // The stored value, or an empty string.
  std::string GetValue(const std::string& section, const std::string& key) const;
  void SetValue(const std::string& section, const std::string& key, const std::string& value);
  // Writes "[section]" and "key=value" lines in map order, LF line ends, replacing the file whole.
  // 1 on success, -1 when it cannot be written (the old file then stays as it was).
  int Save(const std::string& path) const;

 private:
  std::map<std::string, std::map<std::string, std::string>> m_sections;
};

// Removes every space character (" ") and nothing else.
void RemoveSpace(std::string& text);
