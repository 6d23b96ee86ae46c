// The menu window over QMenu. UI thread only.
#include "app/skin/Menu.h"

#include <QFile>
#include <QMenu>
#include <QXmlStreamReader>

#include <cstdio>
#include <memory>

namespace skin {

// Builds a QMenu from the file's MenuElement children, pops it up without waiting, and returns a
// wrapper that lives as long as the menu.
CMenuWnd* CMenuWnd::CreateMenu(const std::wstring& skinFile, POINT point, CPaintManagerUI* owner,
                               std::map<std::string, bool>* checks, DWORD align) {
  QFile in(QString::fromStdWString(CPaintManagerUI::ResolvePath(skinFile)));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "skin: menu %s cannot be read\n", in.fileName().toUtf8().constData());
    return nullptr;
  }
  QXmlStreamReader xml(&in);
  // Only the root's name is checked here; a file that is not XML or has another root gives null
  // and a line on stderr.
  if (!xml.readNextStartElement() || xml.name() != QLatin1String("Menu")) {
    std::fprintf(stderr, "skin: %s is not a menu\n", in.fileName().toUtf8().constData());
    return nullptr;
  }
  auto* menu = new QMenu;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Without an owner, clicks post to handle 0, which the registry never hands out, so they are
  // dropped.
  const HWND window = owner != nullptr ? owner->GetWindow() : 0;
  while (xml.readNextStartElement()) {
    if (xml.name() != QLatin1String("MenuElement")) {
      xml.skipCurrentElement();
      continue;
    }
    const std::string name = xml.attributes().value("name").toString().toStdString();
    QAction* action = menu->addAction(xml.attributes().value("text").toString());
    action->setObjectName(QString::fromStdString(name));
    if (checks != nullptr && checks->count(name) != 0) {
      action->setCheckable(true);
      action->setChecked((*checks)[name]);
    }
    // The map is captured by pointer, so it must outlive the menu.
    QObject::connect(action, &QAction::triggered, [window, name, checks] {
      if (checks != nullptr && checks->count(name) != 0) (*checks)[name] = !(*checks)[name];
      PostMessage(window, WM_MENU_ITEM_CLICK, 0, 0, std::make_unique<MenuItemPayload>(name));
    });
    xml.skipCurrentElement();
  }
  if (xml.hasError()) {
    std::fprintf(stderr, "skin: menu %s: %s\n", in.fileName().toUtf8().constData(),
                 xml.errorString().toUtf8().constData());
    // The menu was never shown, so it is deleted directly.
    delete menu;
    return nullptr;
  }
  QPoint at(point.x, point.y);
  const QSize size = menu->sizeHint();
  // A point (500, 300), a 120×80 menu and both flags give (380, 220).
  if ((align & MENU_ALIGN_LEFT) != 0) at.rx() -= size.width();
  if ((align & MENU_ALIGN_BOTTOM) != 0) at.ry() -= size.height();
  auto* wnd = new CMenuWnd;
  wnd->menu_ = menu;
  // WA_DeleteOnClose destroys the menu on close, which also deletes the returned CMenuWnd.
  QObject::connect(menu, &QObject::destroyed, [wnd] { delete wnd; });
  menu->popup(at);
  return wnd;
}

}  // namespace skin
