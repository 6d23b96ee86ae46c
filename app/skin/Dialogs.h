// Message boxes and the file and folder pickers, behind one replaceable service so that tests can
// answer them. The Qt dialogs run in a loop of their own that a quit also ends. UI thread only.
#pragma once

#include <optional>
#include <string>

#include "app/skin/Messages.h"

namespace skin {

inline constexpr UINT MB_OK = 0x00;
inline constexpr UINT MB_OKCANCEL = 0x01;
inline constexpr UINT MB_YESNO = 0x04;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // The buttons and icon of type (MB_*); returns IDOK, IDCANCEL, IDYES or IDNO. Closing the box
  // otherwise counts as IDCANCEL (IDNO for a box without a cancel button).
  virtual UINT MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                          UINT type) = 0;
  // An existing file matching the patterns ("*.flv;*.mp4"); nothing when cancelled.
  virtual std::optional<std::wstring> OpenFile(HWND owner, const std::wstring& filterName,
                                               const std::wstring& patterns) = 0;
  // An existing folder; nothing when cancelled. The picker opens in folder, or in the nearest
  // folder above it that exists.
  virtual std::optional<std::wstring> BrowseFolder(HWND owner, const std::wstring& title,
                                                   const std::wstring& folder) = 0;
};

// The Qt dialogs, unless SetDialogs named others.
IDialogs& Dialogs();
// Not owned; null returns to the Qt dialogs.
void SetDialogs(IDialogs* dialogs);

inline UINT MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                       UINT type = MB_OK) {
  return Dialogs().MessageBox(owner, text, caption, type);
}

}  // namespace skin
