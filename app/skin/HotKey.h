// A global hot key: a key grab on the X display's root window, on an X connection of its own, so
// it works whatever Qt draws with. A press posts WM_HOTKEY to the window: wParam the hot key's id,
// lParam MakeLParam(modifiers, virtual key). UI thread only.
#pragma once

#include <memory>

#include "app/skin/Messages.h"

namespace skin {

class HotKey {
 public:
  HotKey();
  ~HotKey();  // releases every grab
  HotKey(const HotKey&) = delete;
  HotKey& operator=(const HotKey&) = delete;

  // Grabs the key (MOD_* modifiers and a virtual key: a letter, a digit, F1-F24, Space, Return)
  // for the window. False when there is no X display (DISPLAY unset, or Wayland without X), when
  // the key has no key code there, or when another program holds the same key.
  bool Register(HWND window, int id, UINT modifiers, UINT vk);
  bool Unregister(int id);

 private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

}  // namespace skin
