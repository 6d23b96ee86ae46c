// The uploader's application object. UI thread only; the upload runs on a worker thread that the
// UI thread waits for with the dialog already hidden (every request of the worker has a time
// limit).
#include "uploader/FaultpostApp.h"

#include <QCoreApplication>
#include <thread>

#include "uploader/FaultpostCore.h"

CFaultpostApp::CFaultpostApp(std::string programDir, Upload upload)
    : m_programDir(std::move(programDir)), m_upload(std::move(upload)) {}

CFaultpostApp::~CFaultpostApp() = default;

bool CFaultpostApp::InitInstance(const std::vector<std::string>& args, std::time_t now) {
  DumpIniValues ini = ReadDumpIni(m_programDir + "/DUMP.ini");
  m_UserID = ini.UserID;
  m_Resolution = ini.Resolution;
  m_DumpStatus = ini.DumpStatus;
  m_ADUin = ini.ADUin;
  CrashParams params;
  if (!ParseCommandLine(args, params)) return false;
  m_report = BuildReportJson(params, ini, DumpTimestamp(now));

  m_dialog = std::make_unique<CFaultpostDlg>(
      [this](bool send, const std::string& description) { OnDismissed(send, description); });
  m_dialog->SetParams(params.UploadUrl, params.DumpFilePath, params.ExeName, params.Account,
                      params.ToolVersion);
  m_dialog->ShowTopmost();
  return true;
}

void CFaultpostApp::OnDismissed(bool send, const std::string& description) {
  m_sent = send;
  if (send && m_upload) {
    UploadJob job;
    job.report = m_report;
    job.UploadUrl = m_dialog->UploadUrl();
    job.DumpFilePath = m_dialog->DumpFilePath();
    job.ExeName = m_dialog->ExeName();
    job.ToolVersion = m_dialog->ToolVersion();
    job.description = description;
    job.programDir = m_programDir;
    std::thread worker([&] { m_outcome = m_upload(job); });
    worker.join();
  }
  QCoreApplication::exit(0);
}
