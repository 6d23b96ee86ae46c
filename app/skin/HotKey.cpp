// The hot key over Xlib: XGrabKey once for each state of the lock keys (Caps Lock, Num Lock), so
// the key works whichever of them is on. Another client's grab of the same key fails with
// BadAccess, which is caught with a private error handler around an XSync. A QSocketNotifier on
// the connection turns key presses into posted messages. UI thread only.
#include "app/skin/HotKey.h"

#include <QSocketNotifier>

#include <map>

// Xlib last: its macros (None, KeyPress, Bool, ...) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace skin {
namespace {

// Caps Lock and Num Lock (Mod2 on every usual keyboard map) must not stop the key.
constexpr unsigned kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers that tell hot keys apart.
constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

bool g_badAccess = false;
int CatchBadAccess(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_badAccess = true;
  return 0;
}

KeySym KeySymOf(UINT vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= VK_F1 && vk < VK_F1 + 24) return XK_F1 + (vk - VK_F1);
  if (vk == VK_SPACE) return XK_space;
  if (vk == VK_RETURN) return XK_Return;
  return NoSymbol;
}

unsigned MaskOf(UINT modifiers) {
  unsigned mask = 0;
  if ((modifiers & MOD_ALT) != 0) mask |= Mod1Mask;
  if ((modifiers & MOD_CONTROL) != 0) mask |= ControlMask;
  if ((modifiers & MOD_SHIFT) != 0) mask |= ShiftMask;
  return mask;
}

}  // namespace

struct HotKey::Connection {
  struct Grab {
    HWND window;
    KeyCode code;
    unsigned mask;
    UINT modifiers, vk;
  };

  Display* display = nullptr;
  std::unique_ptr<QSocketNotifier> notifier;
  std::map<int, Grab> grabs;

  ~Connection() {
    notifier.reset();
    if (display != nullptr) XCloseDisplay(display);
  }

  void Ungrab(const Grab& g) {
    const Window root = DefaultRootWindow(display);
    for (unsigned lock : kLockMasks) XUngrabKey(display, g.code, g.mask | lock, root);
    XSync(display, False);
  }

  // Every event Xlib has read or can read now.
  void Drain() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != KeyPress) continue;
      const unsigned state = event.xkey.state & kModifierMask;
      for (const auto& [id, g] : grabs) {
        if (g.code == event.xkey.keycode && g.mask == state) {
          PostMessage(g.window, WM_HOTKEY, static_cast<WPARAM>(id),
                      MakeLParam(static_cast<int>(g.modifiers), static_cast<int>(g.vk)));
        }
      }
    }
  }
};

HotKey::HotKey() = default;

HotKey::~HotKey() {
  if (x_ == nullptr) return;
  for (const auto& [id, g] : x_->grabs) x_->Ungrab(g);
}

bool HotKey::Register(HWND window, int id, UINT modifiers, UINT vk) {
  if (x_ == nullptr) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    x_ = std::make_unique<Connection>();
    x_->display = display;
    x_->notifier =
        std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
    QObject::connect(x_->notifier.get(), &QSocketNotifier::activated, [this] { x_->Drain(); });
  }
  Unregister(id);
  const KeySym sym = KeySymOf(vk);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x_->display, sym);
  if (code == 0) return false;
  const Connection::Grab grab{window, code, MaskOf(modifiers), modifiers, vk};
  const Window root = DefaultRootWindow(x_->display);
  XSync(x_->display, False);
  g_badAccess = false;
  auto* previous = XSetErrorHandler(CatchBadAccess);
  for (unsigned lock : kLockMasks) {
    XGrabKey(x_->display, code, grab.mask | lock, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(x_->display, False);
  XSetErrorHandler(previous);
  const bool taken = !g_badAccess;
  if (taken) {
    x_->grabs.emplace(id, grab);
  } else {
    x_->Ungrab(grab);  // the lock states that were granted
  }
  x_->Drain();
  return taken;
}

bool HotKey::Unregister(int id) {
  if (x_ == nullptr) return false;
  auto it = x_->grabs.find(id);
  if (it == x_->grabs.end()) return false;
  x_->Ungrab(it->second);
  x_->grabs.erase(it);
  return true;
}

}  // namespace skin
