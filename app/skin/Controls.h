// The skin's controls: each keeps its own state (text, selection, value) and shows it in a Qt
// widget, so a control stays usable while its window is hidden or already gone. Selections made
// by code notify at once, exactly as the user's do, and only when the state changes; a slider's
// value and an edit's text set by code are silent. All of it belongs to the UI thread.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/skin/Messages.h"

namespace skin {

class CContainerUI;
class CPaintManagerUI;

class CControlUI {
 public:
  // A plain control: a rectangle with a background colour or image.
  CControlUI();
  virtual ~CControlUI();
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  // The skin class name ("Control", "Button", ...).
  virtual std::string GetClass() const { return "Control"; }
  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name);

  virtual std::wstring GetText() const { return text_; }
  virtual void SetText(const std::wstring& text);
  void SetToolTip(const std::wstring& tip);

  bool IsVisible() const { return visible_; }
  virtual void SetVisible(bool visible = true);
  bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled = true);
  void SetFocus();

  DWORD GetBkColor() const { return bkColor_; }
  void SetBkColor(DWORD argb);  // 0xAARRGGBB; 0 draws nothing
  const std::wstring& GetBkImage() const { return bkImage_; }
  void SetBkImage(const std::wstring& path);

  // Where the control lies now, in its window's client coordinates.
  RECT GetPos() const;
  // Places the control at this rectangle of its parent (the skin's pos).
  void SetPos(const RECT& inParent);

  CContainerUI* GetParent() const { return parent_; }
  CPaintManagerUI* GetManager() const { return manager_; }
  // The widget that shows the control; null for list items and once the window is gone.
  QWidget* GetWidget() const { return widget_.data(); }

  // Takes one skin attribute; false when this class has no such attribute.
  virtual bool SetAttribute(std::string_view name, std::string_view value);

  // How the control is placed in a parent that lays its children out itself (see SkinBuilder.h).
  struct Placement {
    std::optional<RECT> pos;
    RECT inset{0, 0, 0, 0};
    int width = 0;  // 0: not fixed
    int height = 0;
  };
  const Placement& GetPlacement() const { return placement_; }

  // True for controls that take the mouse themselves; a press elsewhere belongs to the window
  // (its caption and borders).
  virtual bool TakesMouse() const { return false; }

  // Sends a notification from this control to its window, at once.
  void SendNotify(std::string_view type, WPARAM wParam = 0, LPARAM lParam = 0);

 protected:
  // Subclasses show themselves in their own widget; the control takes it over (a widget of their
  // own class may be native, for instance to host another program's drawing).
  explicit CControlUI(QWidget* widget);
  void Invalidate();
  // Attaches the control (and a container's children) to a window's manager and a parent.
  virtual void Attach(CPaintManagerUI* manager, CContainerUI* parent);
  virtual void Detach();

 private:
  friend class CContainerUI;
  friend class CPaintManagerUI;
  friend class CListUI;

  QPointer<QWidget> widget_;
  CPaintManagerUI* manager_ = nullptr;
  CContainerUI* parent_ = nullptr;
  std::string name_;
  std::wstring text_;
  bool visible_ = true;
  bool enabled_ = true;
  DWORD bkColor_ = 0;
  std::wstring bkImage_;
  Placement placement_;
};

// Holds child controls (owned) and places them: by pos, or filling it less their inset.
class CContainerUI : public CControlUI {
 public:
  CContainerUI();
  ~CContainerUI() override;
  std::string GetClass() const override { return "Container"; }

  // Takes ownership; the child joins this container's window.
  bool Add(CControlUI* control);
  // Removes and deletes the child.
  bool Remove(CControlUI* control);
  void RemoveAll();
  int GetCount() const { return static_cast<int>(items_.size()); }
  CControlUI* GetItemAt(int index) const;
  int GetItemIndex(CControlUI* control) const;

  // Places every child again (the window or this container changed size).
  virtual void Relayout();

 protected:
  void Attach(CPaintManagerUI* manager, CContainerUI* parent) override;
  void Detach() override;
  std::vector<std::unique_ptr<CControlUI>>& Items() { return items_; }

 private:
  std::vector<std::unique_ptr<CControlUI>> items_;
};

// Children stacked top to bottom (or left to right): a child's height (width) fixes its share,
// the others divide what is left; childpadding is the gap between two children.
class CVerticalLayoutUI : public CContainerUI {
 public:
  std::string GetClass() const override { return "VerticalLayout"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void Relayout() override;

 protected:
  bool vertical_ = true;
  int childPadding_ = 0;
};
class CHorizontalLayoutUI : public CVerticalLayoutUI {
 public:
  CHorizontalLayoutUI() { vertical_ = false; }
  std::string GetClass() const override { return "HorizontalLayout"; }
};

// Shows one child (page) at a time; pages fill the layout unless they have a pos.
class CTabLayoutUI : public CContainerUI {
 public:
  std::string GetClass() const override { return "TabLayout"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  int GetCurSel() const { return current_; }
  // False for an index outside the pages.
  bool SelectItem(int index);
  void Relayout() override;

 private:
  int current_ = 0;
};

class CLabelUI : public CControlUI {
 public:
  CLabelUI();
  std::string GetClass() const override { return "Label"; }
  void SetText(const std::wstring& text) override;
  DWORD GetTextColor() const { return textColor_; }
  void SetTextColor(DWORD argb);
  bool SetAttribute(std::string_view name, std::string_view value) override;

 protected:
  explicit CLabelUI(QWidget* widget);
  void ApplyFont(int pixelSize, bool bold);

 private:
  DWORD textColor_ = 0xFF000000;
};

// A clickable image: one image per state and an optional text. A press sends "click".
class CButtonUI : public CLabelUI {
 public:
  CButtonUI();
  std::string GetClass() const override { return "Button"; }
  bool TakesMouse() const override { return true; }
  bool SetAttribute(std::string_view name, std::string_view value) override;

  const std::wstring& GetNormalImage() const { return normalImage_; }
  void SetNormalImage(const std::wstring& path);
  const std::wstring& GetHotImage() const { return hotImage_; }
  void SetHotImage(const std::wstring& path);
  void SetPushedImage(const std::wstring& path);
  void SetDisabledImage(const std::wstring& path);

  // The user's press (also what a test's click reaches).
  virtual void Activate();
  // The image for the widget's current state; empty for none.
  virtual std::wstring ImageFor(bool hot, bool pushed) const;

 protected:
  explicit CButtonUI(QWidget* widget);

 private:
  std::wstring normalImage_, hotImage_, pushedImage_, disabledImage_;
};

// An option: selected or not, alone or in a group of which at most one is selected. The user's
// press sends "click" and then, when the state changed, "selectchanged". In a group, selecting one
// clears the others: each cleared option sends its own "selectchanged" before the selected one.
// Without images an option shows a check box (a round mark in a group); one with a selected
// background colour is a tab instead: no mark, its text centred, and while selected the selected
// background and text colours.
class COptionUI : public CButtonUI {
 public:
  COptionUI();
  ~COptionUI() override;
  std::string GetClass() const override { return "Option"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;

  bool IsSelected() const { return selected_; }
  // Notifies "selectchanged" (and clears the group) only when the state changes.
  void Selected(bool selected);
  const std::string& GetGroup() const { return group_; }
  void SetGroup(const std::string& group);
  void SetSelectedImage(const std::wstring& path);
  void SetSelectedHotImage(const std::wstring& path);
  // 0 for none. An option with a selected background colour is drawn as a tab.
  DWORD GetSelectedBkColor() const { return selectedBkColor_; }
  void SetSelectedBkColor(DWORD argb);
  DWORD GetSelectedTextColor() const { return selectedTextColor_; }
  void SetSelectedTextColor(DWORD argb);
  bool IsTab() const { return selectedBkColor_ != 0; }

  void Activate() override;
  std::wstring ImageFor(bool hot, bool pushed) const override;

 protected:
  void Attach(CPaintManagerUI* manager, CContainerUI* parent) override;
  void Detach() override;

 private:
  friend class CPaintManagerUI;
  // Sets the state, clears the group and notifies when notify is true.
  void SetSelected(bool selected, bool notify);

  bool selected_ = false;
  std::string group_;
  std::wstring selectedImage_, selectedHotImage_;
  DWORD selectedBkColor_ = 0;
  DWORD selectedTextColor_ = 0;
};

// A one-line text field. Losing the focus sends "killfocus"; Return reaches the window as
// WM_KEYDOWN; every other key stays in the field.
class CEditUI : public CLabelUI {
 public:
  CEditUI();
  std::string GetClass() const override { return "Edit"; }
  bool TakesMouse() const override { return true; }
  std::wstring GetText() const override;
  void SetText(const std::wstring& text) override;
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void SetPasswordMode(bool on);
  bool IsPasswordMode() const { return password_; }
  void SetReadOnly(bool on);
  bool IsReadOnly() const { return readOnly_; }
  void SetMaxChar(int count);
  // The user changed the text.
  void TextTyped(const std::wstring& text);

 private:
  bool password_ = false;
  bool readOnly_ = false;
};

// A value between a minimum and a maximum.
class CProgressUI : public CControlUI {
 public:
  CProgressUI();
  std::string GetClass() const override { return "Progress"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  int GetValue() const { return value_; }
  // Silent; clamped to the range.
  virtual void SetValue(int value);
  int GetMinValue() const { return min_; }
  int GetMaxValue() const { return max_; }
  void SetMinValue(int value);
  void SetMaxValue(int value);

 protected:
  explicit CProgressUI(QWidget* widget);
  virtual void ShowValue();
  int value_ = 0;
  int min_ = 0;
  int max_ = 100;
};

// A progress the user can move: "valuechanged" when the user lets go of it (or steps it with the
// keyboard or a click beside the thumb); SetValue stays silent.
class CSliderUI : public CProgressUI {
 public:
  CSliderUI();
  std::string GetClass() const override { return "Slider"; }
  bool TakesMouse() const override { return true; }
  // The user moved the slider to this value.
  void UserValue(int value);

 protected:
  void ShowValue() override;
};

}  // namespace skin
