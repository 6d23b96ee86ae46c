// What the program reports about the machine: the primary screen's size and the operating
// system's name. Safe from any thread; the screen comes from the platform's screen layer.
#pragma once

#include <string>

// "WxH" of the primary screen, such as "1920x1080"; empty when no display can be reached.
std::string GetScreenResolution();

// The system's PRETTY_NAME from /etc/os-release (or /usr/lib/os-release), else "Linux " and the
// kernel release, else "UNKNOWN".
std::string GetOsName();
// The same, reading the os-release text from the given files in turn.
std::string GetOsNameFrom(const std::string& osRelease, const std::string& fallbackOsRelease);
