// The crash-report dialog: an apology, three check boxes, the presenter's description and OK and
// Cancel. Every way of closing it (OK, Cancel, Escape, the close box) ends in StartUpload exactly
// once; only OK with "send report" ticked sends anything. UI thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

class CFaultpostDlg : public QDialog {
 public:
  // What the dialog hands on when it is dismissed: whether to send, and the description (UTF-8,
  // passed through StripUrlChars).
  using Dismissed = std::function<void(bool send, const std::string& description)>;

  explicit CFaultpostDlg(Dismissed onDismissed);

  // The crash parameters the dialog shows nothing of but keeps for the upload.
  void SetParams(const std::string& uploadUrl, const std::string& dumpFilePath,
                 const std::string& exeName, const std::string& account,
                 const std::string& toolVersion);
  const std::string& UploadUrl() const { return m_uploadUrl; }
  const std::string& DumpFilePath() const { return m_dumpFilePath; }
  const std::string& ExeName() const { return m_exeName; }
  const std::string& ToolVersion() const { return m_toolVersion; }

  // Shows the dialog above other windows, centred on the screen, without taking the focus.
  void ShowTopmost();

  // OK (send = ok and "send report" ticked) or any other dismissal (send nothing).
  void StartUpload(bool ok);

  void accept() override;  // OK, Enter
  void reject() override;  // Cancel, Escape, the close box

 private:
  Dismissed m_onDismissed;
  bool m_dismissed = false;
  std::string m_uploadUrl;
  std::string m_dumpFilePath;
  std::string m_exeName;
  std::string m_toolVersion;
  QCheckBox* m_sendReport = nullptr;        // 1002
  QCheckBox* m_restart = nullptr;           // 1003: always disabled, the uploader never restarts
  QCheckBox* m_help = nullptr;              // 1004
  QPlainTextEdit* m_description = nullptr;  // 1005
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
};
