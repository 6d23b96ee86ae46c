// Menus from a skin file: <Menu><MenuElement name="…" text="…"/>…</Menu>. A clicked item posts
// WM_MENU_ITEM_CLICK to the window of the paint manager given at creation, with the item's name
// in a MenuItemPayload. UI thread only.
#pragma once

#include <map>
#include <string>

#include "app/skin/PaintManager.h"

class QMenu;

namespace skin {

// Where the menu lies from its point: by default it opens to the right and downwards.
inline constexpr DWORD MENU_ALIGN_LEFT = 0x02;    // its right edge at the point
inline constexpr DWORD MENU_ALIGN_BOTTOM = 0x10;  // its bottom edge at the point

class CMenuWnd {
 public:
  // Shows the menu of the skin file at the screen point and returns at once; null when the file
  // cannot be read. An item named in checks shows a check mark while its entry is true, and a
  // click turns the entry over. The menu deletes itself when it closes.
  static CMenuWnd* CreateMenu(const std::wstring& skinFile, POINT point, CPaintManagerUI* owner,
                              std::map<std::string, bool>* checks = nullptr, DWORD align = 0);

  QMenu* GetMenu() const { return menu_; }

 private:
  CMenuWnd() = default;
  QMenu* menu_ = nullptr;
};

}  // namespace skin
