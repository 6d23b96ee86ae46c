// The uploader's application object: reads DUMP.ini and the crash parameters, builds the report,
// shows the dialog, and when the presenter agrees runs the upload worker and waits for it.
// UI thread only, apart from the worker it starts.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uploader/FaultpostDlg.h"
#include "uploader/UploadWorker.h"

class CFaultpostApp {
 public:
  // programDir is the uploader's own folder: DUMP.ini is read there, and only a dump there is
  // uploaded. upload runs on the worker thread.
  using Upload = std::function<UploadOutcome(const UploadJob& job)>;
  CFaultpostApp(std::string programDir, Upload upload);
  ~CFaultpostApp();

  // DUMP.ini, the command line (the arguments after the program's name), the report, and the
  // dialog shown on top. False when the command line holds no usable crash parameters: then no
  // window is made and nothing is sent.
  bool InitInstance(const std::vector<std::string>& args, std::time_t now);

  const std::string& report() const { return m_report; }
  CFaultpostDlg* dialog() const { return m_dialog.get(); }
  // Whether the dialog was dismissed with the report to be sent, and what the worker reported.
  bool sent() const { return m_sent; }
  const UploadOutcome& outcome() const { return m_outcome; }

 private:
  void OnDismissed(bool send, const std::string& description);

  std::string m_programDir;
  Upload m_upload;
  std::string m_report;
  std::string m_UserID;
  std::string m_Resolution;
  std::string m_DumpStatus;
  std::string m_ADUin;
  std::unique_ptr<CFaultpostDlg> m_dialog;
  bool m_sent = false;
  UploadOutcome m_outcome;
};
