// Linked as an object into every test binary of the windows: before the first test it makes the
// process's one QApplication on the offscreen platform, so windows need no display (or on the
// platform $CASTORA_TEST_QPA names: a test that needs a real X server runs its part in a child),
// with Qt's own texts in the program's language.
// The application is kept to the end of the process (Qt's own objects then stay reachable); what
// windows left for deletion once the event loop returns is deleted after the last test.
#include <QApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/language/QtLanguage.h"

namespace {

class QtTestApp : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* platform = std::getenv("CASTORA_TEST_QPA");
    setenv("QT_QPA_PLATFORM", platform != nullptr ? platform : "offscreen", 1);
    static int argc = 1;
    static char name[] = "castora-test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    // As the program does at start: Qt's own texts in the windows' language.
    platform::InstallQtTranslations(platform::kProgramLanguage);
  }
  void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

 private:
  QApplication* app_ = nullptr;
};

[[maybe_unused]] const ::testing::Environment* const kQtApp =
    ::testing::AddGlobalTestEnvironment(new QtTestApp);

}  // namespace
