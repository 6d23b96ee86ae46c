// The crash-report dialog. UI thread only.
#include "uploader/FaultpostDlg.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "uploader/FaultpostCore.h"

namespace {

// The dialog's size in pixels, as the presenter has always seen it.
constexpr int kWidth = 370;
constexpr int kHeight = 367;
constexpr int kIconSize = 48;

const char* const kApology =
    "程序遇到未知错误需要重新启动，对此引起的不便我们表示抱歉。我们已经产生了一个关于此错误的报告，"
    "我们希望您选择发送此报告给我们以帮助改善产品的质量。";

}  // namespace

// Builds every widget as a child of the dialog or of a layout installed on it. OK and Cancel go
// through the overridden accept and reject, so both end in StartUpload.
CFaultpostDlg::CFaultpostDlg(Dismissed onDismissed) : m_onDismissed(std::move(onDismissed)) {
  Q_INIT_RESOURCE(faultpost);  // the icon, from a static library the linker would otherwise drop
  setWindowTitle(QString::fromUtf8("系统提示"));
  QIcon icon(":/faultpost/faultpost.png");
  setWindowIcon(icon);
  // A fixed size: the presenter cannot resize the dialog, and the layout must fit in 370 by 367
  // pixels.
  setFixedSize(kWidth, kHeight);

  auto* picture = new QLabel(this);
  picture->setPixmap(icon.pixmap(kIconSize, kIconSize));
  picture->setAlignment(Qt::AlignTop);
  auto* apology = new QLabel(QString::fromUtf8(kApology), this);
  apology->setObjectName("apology");
  apology->setWordWrap(true);
  auto* band = new QHBoxLayout;
  band->addWidget(picture);
  // Stretch factor 1 gives the apology all the spare width, so the picture keeps its icon width.
  band->addWidget(apology, 1);

  m_sendReport = new QCheckBox(QString::fromUtf8("发送错误报告(&S)"), this);
  m_sendReport->setObjectName("sendReport");
  m_sendReport->setChecked(true);
  m_restart = new QCheckBox(QString::fromUtf8("重新启动(&R)"), this);
  m_restart->setObjectName("restart");
  // Disabled and never ticked; StartUpload reads neither this box nor m_help.
  m_restart->setEnabled(false);
  m_help = new QCheckBox(QString::fromUtf8("我愿意提供协助帮助产品解决此问题(&A)"), this);
  m_help->setObjectName("help");
  m_help->setChecked(true);
  auto* prompt = new QLabel(QString::fromUtf8("填写问题描述："), this);
  m_description = new QPlainTextEdit(this);
  m_description->setObjectName("description");
  // Tab leaves the description field instead of typing a tab character into it, so the tab order
  // set below still works.
  m_description->setTabChangesFocus(true);

  m_ok = new QPushButton(QString::fromUtf8("确定"), this);
  m_ok->setObjectName("ok");
  m_ok->setDefault(true);
  m_cancel = new QPushButton(QString::fromUtf8("取消"), this);
  m_cancel->setObjectName("cancel");
  connect(m_ok, &QPushButton::clicked, this, [this] { accept(); });
  connect(m_cancel, &QPushButton::clicked, this, [this] { reject(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_ok);
  buttons->addSpacing(24);
  buttons->addWidget(m_cancel);
  buttons->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(band);
  layout->addSpacing(6);
  layout->addWidget(m_sendReport);
  layout->addWidget(m_restart);
  layout->addWidget(m_help);
  layout->addSpacing(6);
  layout->addWidget(prompt);
  // The description field takes all the spare height.
  layout->addWidget(m_description, 1);
  layout->addLayout(buttons);

  // The buttons come first, as on the original form: the dialog opens with OK focused.
  setTabOrder(m_ok, m_cancel);
  setTabOrder(m_cancel, m_sendReport);
  setTabOrder(m_sendReport, m_help);
  setTabOrder(m_help, m_description);
  m_ok->setFocus();
}

// The account is accepted but dropped; the other four values are only stored, for the getters to
// hand on.
void CFaultpostDlg::SetParams(const std::string& uploadUrl, const std::string& dumpFilePath,
                              const std::string& exeName, const std::string& /*account*/,
                              const std::string& toolVersion) {
  m_uploadUrl = uploadUrl;
  m_dumpFilePath = dumpFilePath;
  m_exeName = exeName;
  m_toolVersion = toolVersion;
}

void CFaultpostDlg::ShowTopmost() {
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Without a primary screen the dialog shows wherever the window system puts it.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Example: an available area of 1920 by 1040 at the origin has centre (959, 519); the dialog's
    // rect has centre (184, 183), so it moves to (775, 336).
    move(screen->availableGeometry().center() - rect().center());
  }
  show();
}

void CFaultpostDlg::StartUpload(bool ok) {
  // Only the first dismissal counts, so the callback runs at most once even if accept or reject
  // arrives again.
  if (m_dismissed) return;
  m_dismissed = true;
  // Cancel never sends, even with the box ticked; OK sends only while it is ticked.
  bool send = ok && m_sendReport->isChecked();
  std::string description = StripUrlChars(m_description->toPlainText().toStdString());
  // Nothing to answer while the report is sent: the dialog goes at once.
  hide();
  if (m_onDismissed) m_onDismissed(send, description);
  // The result code is Accepted only when the report is to be sent.
  QDialog::done(send ? Accepted : Rejected);
}

void CFaultpostDlg::accept() { StartUpload(true); }

void CFaultpostDlg::reject() { StartUpload(false); }
