// Faultpost: the crash-report uploader that Castora's crash handler starts. Shows the report
// dialog; on OK with "send report" ticked, posts the report, sends the error log and uploads the
// zipped dump. Ends with 0; without usable crash parameters it ends at once, showing nothing.
#include <curl/curl.h>

#include <QApplication>
#include <ctime>
#include <string>
#include <vector>

#include "common/AppConfig.h"
#include "common/FileUtil.h"
#include "common/TextConvert.h"
#include "platform/language/QtLanguage.h"
#include "uploader/FaultpostApp.h"

int main(int argc, char** argv) {
  // Taken before Qt removes the options it knows from argv.
  std::vector<std::string> args(argv + 1, argv + argc);
  QApplication application(argc, argv);
  // The description field's edit menu is Qt's: in the dialog's language.
  platform::InstallQtTranslations(platform::kProgramLanguage);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::wstring folder = GetExeDir();
  AppConfig config;
  config.LoadAppIni(folder + L"/HtmlURL.ini");  // without the file the deployment's addresses hold
  UploadSettings settings;
  settings.collectUrl = config.DUMP_COLLECT_URL;
  settings.dumpUploadUrl = config.DUMP_UPLOAD_URL;

  CFaultpostApp app(WideToUtf8(folder),
                    [&settings](const UploadJob& job) { return UploadThreadProc(job, settings); });
  int status = 1;
  if (app.InitInstance(args, std::time(nullptr))) {
    application.exec();
    status = 0;
  }
  curl_global_cleanup();
  return status;
}
