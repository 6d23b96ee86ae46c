// Qt's own texts (stock buttons, file and message dialogs, edit menus) in the program's language,
// as the system's dialogs would show them. Called once on the UI thread, after the application
// object exists and before the first window.
#pragma once

#include <string>

namespace platform {

// The language of every window text the programs show: their skins and dialogs are Chinese only,
// so Qt's texts follow them, not the session's locale.
inline constexpr const char* kProgramLanguage = "zh_CN";

// Loads Qt's catalogue of the language ("qtbase_zh_CN.qm" from Qt's translations folder, or from
// folder when given) into the running application. False, logged with the reason, when there is
// no application or no such catalogue; Qt's texts then stay English.
bool InstallQtTranslations(const std::string& language, const std::string& folder = {});

}  // namespace platform
