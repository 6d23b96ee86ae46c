// Castora's entry: the application object, the skin folder beside the program, the main window
// (which makes every other window and the engine), the message loop, and the shutdown. The main
// thread is the UI thread.
#include <QApplication>

#include "app/MainWnd.h"
#include "app/skin/PaintManager.h"

namespace {

// The toolkit reads every skin file and image from the folder "zel_skin" beside the program.
void SetupSkinResources() {
  skin::CPaintManagerUI::SetResourcePath(skin::CPaintManagerUI::GetInstancePath() + L"zel_skin/");
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  SetupSkinResources();
  auto* mainWnd = new CMainWnd;
  mainWnd->Run();
  // Every end of the loop (login closed, exit confirmed, frame destroyed) shuts down the same way.
  delete mainWnd;
  return 0;
}
