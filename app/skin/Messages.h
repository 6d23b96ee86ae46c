// The skin toolkit's message model: window handles, the window messages the windows exchange, and
// posting them. A handle is the toolkit's own number for one window, never reused in a run and
// never an X11 id. PostMessage, PostTask, RunOnUi, PostQuitMessage, IsWindow and FindWindowByTitle
// are safe from any thread; everything else in the toolkit belongs to the UI thread (the thread
// that made the QApplication).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/wintypes.h"

namespace skin {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// System messages as the windows know them.
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;  // lParam: the new top-left corner (MakeLParam)
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;  // wParam: the close code (Close)
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_NCHITTEST = 0x0084;      // lParam: screen point; result: an HT code
inline constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;  // wParam: HT code; lParam: screen point
inline constexpr UINT WM_NCLBUTTONUP = 0x00A2;
inline constexpr UINT WM_KEYDOWN = 0x0100;  // wParam: a virtual key
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;        // wParam: the timer id
inline constexpr UINT WM_MOUSEMOVE = 0x0200;    // lParam: client point
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;  // lParam: client point
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_HOTKEY = 0x0312;  // wParam: the hot key's id; lParam: MakeLParam(mods, vk)
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
// A menu item was clicked: posted to the menu's owner with a MenuItemPayload.
inline constexpr UINT WM_MENU_ITEM_CLICK = WM_USER + 121;

// Hit-test codes of WM_NCHITTEST.
inline constexpr LRESULT HTCLIENT = 1;
inline constexpr LRESULT HTCAPTION = 2;
inline constexpr LRESULT HTLEFT = 10;
inline constexpr LRESULT HTRIGHT = 11;
inline constexpr LRESULT HTTOP = 12;
inline constexpr LRESULT HTTOPLEFT = 13;
inline constexpr LRESULT HTTOPRIGHT = 14;
inline constexpr LRESULT HTBOTTOM = 15;
inline constexpr LRESULT HTBOTTOMLEFT = 16;
inline constexpr LRESULT HTBOTTOMRIGHT = 17;

// Virtual keys (letters and digits are their upper-case ASCII codes) and hot-key modifiers.
inline constexpr UINT VK_BACK = 0x08;
inline constexpr UINT VK_TAB = 0x09;
inline constexpr UINT VK_RETURN = 0x0D;
inline constexpr UINT VK_ESCAPE = 0x1B;
inline constexpr UINT VK_SPACE = 0x20;
inline constexpr UINT VK_LEFT = 0x25;
inline constexpr UINT VK_UP = 0x26;
inline constexpr UINT VK_RIGHT = 0x27;
inline constexpr UINT VK_DOWN = 0x28;
inline constexpr UINT VK_DELETE = 0x2E;
inline constexpr UINT VK_F1 = 0x70;  // VK_F1 + n is F(n+1), up to F24
inline constexpr UINT MOD_ALT = 0x1;
inline constexpr UINT MOD_CONTROL = 0x2;
inline constexpr UINT MOD_SHIFT = 0x4;

// Results of closing a dialog or answering a message box.
inline constexpr UINT IDOK = 1;
inline constexpr UINT IDCANCEL = 2;
inline constexpr UINT IDYES = 6;
inline constexpr UINT IDNO = 7;

// Two signed 16-bit halves in one parameter, as points and sizes travel in window messages.
constexpr LPARAM MakeLParam(int low, int high) {
  return static_cast<LPARAM>(static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                             (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}
constexpr int LowPart(LPARAM l) { return static_cast<int16_t>(static_cast<uint32_t>(l) & 0xFFFF); }
constexpr int HighPart(LPARAM l) { return static_cast<int16_t>(static_cast<uint32_t>(l) >> 16); }

// What a posted message carries beyond its two numbers. The message owns it: the receiver reads
// it while it handles the message (WindowImplBase::GetMessagePayload), and it is freed with the
// message, also when the message never arrives (a window that is gone).
struct MessagePayload {
  virtual ~MessagePayload() = default;
};
struct TextPayload : MessagePayload {
  explicit TextPayload(std::string t) : text(std::move(t)) {}
  std::string text;
};
// Of WM_MENU_ITEM_CLICK: the clicked item's name.
struct MenuItemPayload : MessagePayload {
  explicit MenuItemPayload(std::string n) : name(std::move(n)) {}
  std::string name;
};

// Queues the message for the window; it arrives on the UI thread after every message posted
// earlier from the same thread. False when the window does not exist (any more); the payload is
// then freed here. Never blocks on the UI thread, so engine threads may post.
bool PostMessage(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0,
                 std::unique_ptr<MessagePayload> payload = nullptr);
// Queues fn to run on the UI thread for the window, in order with its posted messages; dropped
// (false) when the window is gone before it runs.
bool PostTask(HWND window, std::function<void()> fn);
// Runs fn at once on the UI thread; from any other thread it is posted as PostTask does. Work that
// may call the engine must not run inline from an engine report: use PostTask there.
bool RunOnUi(HWND window, std::function<void()> fn);
// Ends the message loop and every modal loop with this code, once the UI thread reaches it. A loop
// started before the code was taken ends at once with it.
void PostQuitMessage(int code);

bool IsWindow(HWND window);
// The window with exactly this title, or 0; the last one made when several share it.
HWND FindWindowByTitle(const std::wstring& title);
bool IsUiThread();

}  // namespace skin
