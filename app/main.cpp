// Castora's entry: the application object, the skin folder beside the program, the main window
// (which makes every other window and the engine), the message loop, and the shutdown. The main
// thread is the UI thread.
#include <QApplication>

#ifdef CASTORA_TEST_CRASH_TRIGGER
#include <QTimer>
#include <cstring>
#endif

#include "app/MainWnd.h"
#include "app/skin/PaintManager.h"

namespace {

// The toolkit reads every skin file and image from the folder "zel_skin" beside the program.
void SetupSkinResources() {
  skin::CPaintManagerUI::SetResourcePath(skin::CPaintManagerUI::GetInstancePath() + L"zel_skin/");
}

#ifdef CASTORA_TEST_CRASH_TRIGGER
// Test builds only: with "--crash-after-start" the program writes through a null pointer on the
// message loop's first turn, after the main window's start-up has installed the crash handler and
// given it the configured upload addresses.
void ArmCrashTrigger(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--crash-after-start") != 0) continue;
    QTimer::singleShot(0, [] {
      volatile int* volatile target = nullptr;
      *target = 1;
    });
    return;
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  SetupSkinResources();
  auto* mainWnd = new CMainWnd;
#ifdef CASTORA_TEST_CRASH_TRIGGER
  ArmCrashTrigger(argc, argv);
#endif
  mainWnd->Run();
  // Every end of the loop (login closed, exit confirmed, frame destroyed) shuts down the same way.
  delete mainWnd;
  return 0;
}
