// Qt's catalogues installed into the running application. UI thread.
#include "platform/language/QtLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

#include "platform/log/PlatformLog.h"

namespace platform {

bool InstallQtTranslations(const std::string& language, const std::string& folder) {
  constexpr const char* kMethod = "platform::InstallQtTranslations";
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    PLATFORM_LOG_INFO(kMethod, "no application: Qt's texts stay English");
    return false;
  }
  const QString from = folder.empty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath)
                                      : QString::fromStdString(folder);
  // Owned by the application: it serves every text Qt looks up until the program ends.
  auto* translator = new QTranslator(app);
  if (!translator->load("qtbase_" + QString::fromStdString(language), from)) {
    delete translator;
    PLATFORM_LOG_INFO(kMethod, "no qtbase_%s.qm in %s: Qt's texts stay English", language.c_str(),
                      from.toStdString().c_str());
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

}  // namespace platform
