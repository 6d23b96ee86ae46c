// The window chooser. Titles of other programs stay inside it: they are neither logged nor
// printed. UI thread only.
#include "app/CapSoftDlg.h"

#include <QString>

#include <cstdio>

#include "app/ScreenCaptureProxy.h"
#include "app/SourceHost.h"

using namespace skin;

CCapSoftDlg::CCapSoftDlg(std::shared_ptr<CScreenCaptureProxy> proxy, ISourceHost* host,
                         std::unique_ptr<platform::Screen> screen)
    : m_pProxy(std::move(proxy)), m_pHost(host), m_pScreen(std::move(screen)) {}

CCapSoftDlg::~CCapSoftDlg() = default;

const NotifyMap* CCapSoftDlg::GetMessageMap() const {
  static const NotifyMap map = NotifyMap::Of<CCapSoftDlg>(
      WindowImplBase::GetMessageMap(), {{"itemselect", &CCapSoftDlg::OnItemSelect}});
  return &map;
}

void CCapSoftDlg::InitWindow() {
  // A screen passed to the constructor is used as it is. Otherwise the X display is opened here;
  // if that fails, the error goes to stderr and the list holds only the first entry.
  if (m_pScreen == nullptr) {
    std::string error;
    m_pScreen = platform::OpenX11Screen(nullptr, &error);
    if (m_pScreen == nullptr) std::fprintf(stderr, "CCapSoftDlg::InitWindow: %s\n", error.c_str());
  }
  if (m_pScreen != nullptr) {
    for (const platform::TopWindow& w : m_pScreen->TopWindows()) {
      // Windows that are not viewable or have no title are skipped, so they can never be offered.
      if (!w.viewable || w.title.empty()) continue;
      // X titles arrive as UTF-8 and are keyed as UTF-16; of two windows with the same title, only
      // the later one is kept.
      m_mapWindows[QString::fromStdString(w.title).toStdU16String()] = w.window;
    }
  }
  m_pSoftwareList = m_PaintManager.FindControl<CListUI>("softwareList");
  m_pConfirmBtn = m_PaintManager.FindControl("comfirm");
  m_pCancelBtn = m_PaintManager.FindControl("cancel");
  FillList();
}

void CCapSoftDlg::FillList() {
  if (m_pSoftwareList == nullptr) return;
  m_pSoftwareList->RemoveAll();
  auto add = [this](const std::wstring& text) {
    auto* item = new CListLabelElementUI;
    item->SetText(text);
    m_pSoftwareList->Add(item);
  };
  // The placeholder goes first, so row 0 never maps to a window.
  add(kChooseText);
  for (const auto& [title, window] : m_mapWindows) {
    // Each title is converted back to wide text for display; OnItemSelect reverses this conversion
    // to find the key again.
    add(QString::fromStdU16String(title).toStdWString());
  }
  m_pSoftwareList->SelectItem(0, false);
}

void CCapSoftDlg::OnItemSelect(TNotifyUI& msg) {
  if (msg.pSender == nullptr || msg.pSender != m_pSoftwareList) return;
  const std::u16string title = QString::fromStdWString(m_pSoftwareList->GetText()).toStdU16String();
  const auto it = m_mapWindows.find(title);  // "请选择" stands for no window
  // This returns for the placeholder row, which has no key, and for a null handle.
  if (it == m_mapWindows.end() || it->second == 0) return;
  const WindowHandle window = it->second;
  if (m_pProxy == nullptr || m_pProxy->m_pEngine == nullptr) return;
  // The list was read when the dialog opened: a window closed or hidden since is refused, and its
  // entry goes.
  RECT still{};
  // A selection is also refused when there is no screen to ask.
  if (m_pScreen == nullptr || !m_pScreen->WindowRect(window, still)) {
    m_mapWindows.erase(title);
    // Not from inside the list's own notification.
    PostTask(GetHWND(), [this] { FillList(); });
    return;
  }
  // The engine switches to the window as soon as it is selected, before confirmation; cancelling
  // does not undo this.
  m_pProxy->m_pEngine->SetCaptureWindow(window);
}

void CCapSoftDlg::OnClick(TNotifyUI& msg) {
  if (msg.pSender != nullptr && msg.pSender == m_pCancelBtn) {
    Close(IDOK);
  } else if (msg.pSender != nullptr && msg.pSender == m_pConfirmBtn) {
    // Confirming only moves the host to the desktop steps; the window itself was handed over when
    // it was selected.
    if (m_pHost != nullptr) m_pHost->UseDesktopSteps();
    Close(IDOK);
  }
  WindowImplBase::OnClick(msg);
}

void CCapSoftDlg::OnFinalMessage(HWND) { delete this; }
