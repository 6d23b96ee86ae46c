// Castora's entry: the application object, the skin folder beside the program, the main window
// (which makes every other window and the engine), the message loop, and the shutdown. The main
// thread is the UI thread.
#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef CASTORA_TEST_CRASH_TRIGGER
#include <QTimer>
#include <cstring>
#endif

#include "app/ExitDlg.h"
#include "app/MainWnd.h"
#include "app/skin/PaintManager.h"
#include "platform/language/QtLanguage.h"
#include "platform/log/PlatformLog.h"
#include "platform/process/ShutdownSignals.h"

namespace {

// The toolkit reads every skin file and image from the folder "zel_skin" beside the program.
void SetupSkinResources() {
  skin::CPaintManagerUI::SetResourcePath(skin::CPaintManagerUI::GetInstancePath() + L"zel_skin/");
}

// A shutdown begun by a signal ends the program at the latest this long after the signal: time
// enough to stop a stream on a stalled server (its own deadlines are shorter) and save the
// account, short enough for a session that is ending.
constexpr auto kSignalShutdownDeadline = std::chrono::seconds(10);

// Ctrl-C in a terminal (SIGINT), SIGTERM and a closed terminal (SIGHUP) end the loop as the exit
// dialog's confirmation does, so the same shutdown follows: live and recording stopped, the
// account saved. Once the loop has ended (quit is false) a signal only bounds the shutdown under
// way. The watching thread stays in the first signal's callback until the deadline, so later
// signals change nothing (a closed terminal sends SIGHUP to Castora and to scripts/run, which
// passes on a SIGTERM).
void EndOnShutdownSignals(bool quit) {
  platform::WatchShutdownSignals([quit](int signo) {
    PLATFORM_LOG_INFO("EndOnShutdownSignals", "signal %d: shutting down", signo);
    if (quit) skin::PostQuitMessage(kQuitCodeExit);
    std::this_thread::sleep_for(kSignalShutdownDeadline);
    PLATFORM_LOG_INFO("EndOnShutdownSignals", "shutdown not done %lld s after signal %d",
                      static_cast<long long>(kSignalShutdownDeadline.count()), signo);
    std::_Exit(128 + signo);
  });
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
  // Stock buttons and the file dialogs speak the skins' language.
  platform::InstallQtTranslations(platform::kProgramLanguage);
  SetupSkinResources();
  EndOnShutdownSignals(true);
  auto* mainWnd = new CMainWnd;
#ifdef CASTORA_TEST_CRASH_TRIGGER
  ArmCrashTrigger(argc, argv);
#endif
  mainWnd->Run();
  EndOnShutdownSignals(false);
  // Every end of the loop (login closed, exit confirmed, a signal, the frame destroyed) shuts down
  // the same way.
  delete mainWnd;
  return 0;
}
