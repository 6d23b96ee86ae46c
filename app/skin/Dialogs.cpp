// The Qt dialogs behind IDialogs. Each runs in the toolkit's own loop, so a quit ends it as it
// ends every other loop. UI thread only.
#include "app/skin/Dialogs.h"

#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include "app/skin/Registry.h"
#include "app/skin/Window.h"

namespace skin {
namespace {

QWidget* OwnerWidget(HWND owner) {
  CWindowWnd* window = IsUiThread() ? detail::Find(owner) : nullptr;
  return window != nullptr ? window->GetWidget() : nullptr;
}

// The folder, or the nearest one above it that exists (a folder not made yet opens where it would
// be made); empty when none does.
QString ExistingFolderAtOrAbove(const std::wstring& folder) {
  QString path = QDir::cleanPath(QString::fromStdWString(folder));
  while (!path.isEmpty() && !QFileInfo(path).isDir()) {
    const QString parent = QFileInfo(path).path();
    if (parent == path) return {};
    path = parent;
  }
  return path;
}

// Shows the dialog and waits for its result; a quit rejects it.
int Run(QDialog& dialog) {
  QEventLoop loop;
  QObject::connect(&dialog, &QDialog::finished, &loop, [&loop](int result) { loop.exit(result); });
  dialog.open();
  detail::RunLoop(loop);
  if (dialog.isVisible()) dialog.reject();
  return dialog.result();
}

class QtDialogs : public IDialogs {
 public:
  UINT MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                  UINT type) override {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & 0xF0) {
      case MB_ICONERROR:
        icon = QMessageBox::Critical;
        break;
      case MB_ICONQUESTION:
        icon = QMessageBox::Question;
        break;
      case MB_ICONWARNING:
        icon = QMessageBox::Warning;
        break;
      case MB_ICONINFORMATION:
        icon = QMessageBox::Information;
        break;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if ((type & 0x0F) == MB_OKCANCEL) buttons = QMessageBox::Ok | QMessageBox::Cancel;
    if ((type & 0x0F) == MB_YESNO) buttons = QMessageBox::Yes | QMessageBox::No;
    QMessageBox box(icon, QString::fromStdWString(caption), QString::fromStdWString(text), buttons,
                    OwnerWidget(owner));
    // Texts may come from a service (a login refusal): shown as they stand, never as markup.
    box.setTextFormat(Qt::PlainText);
    Run(box);
    switch (box.standardButton(box.clickedButton())) {
      case QMessageBox::Ok:
        return IDOK;
      case QMessageBox::Yes:
        return IDYES;
      case QMessageBox::No:
        return IDNO;
      default:
        return (type & 0x0F) == MB_YESNO ? IDNO : IDCANCEL;
    }
  }

  std::optional<std::wstring> OpenFile(HWND owner, const std::wstring& filterName,
                                       const std::wstring& patterns) override {
    QString globs = QString::fromStdWString(patterns);
    globs.replace(';', ' ');
    QFileDialog dialog(OwnerWidget(owner));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QString::fromStdWString(filterName) + " (" + globs + ")");
    return Chosen(dialog);
  }

  std::optional<std::wstring> BrowseFolder(HWND owner, const std::wstring& title,
                                           const std::wstring& folder) override {
    QFileDialog dialog(OwnerWidget(owner), QString::fromStdWString(title),
                       ExistingFolderAtOrAbove(folder));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    return Chosen(dialog);
  }

 private:
  static std::optional<std::wstring> Chosen(QFileDialog& dialog) {
    if (Run(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdWString();
  }
};

IDialogs*& Current() {
  static IDialogs* current = nullptr;
  return current;
}

}  // namespace

IDialogs& Dialogs() {
  static QtDialogs qt;
  return Current() != nullptr ? *Current() : qt;
}

void SetDialogs(IDialogs* dialogs) { Current() = dialogs; }

}  // namespace skin
