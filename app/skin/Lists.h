// Lists of text items: CListUI shown as a list box, CComboUI as a drop-down. The control keeps its
// own current index (-1 for none), so filling a list never selects an item by itself. A selection
// by code or by the user sends "itemselect" at once and only when the index changes; a click on an
// item also sends "itemclick". UI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/skin/Controls.h"

namespace skin {

class CListUI;

// One item of a list: its text.
class CListLabelElementUI : public CControlUI {
 public:
  CListLabelElementUI();
  std::string GetClass() const override { return "ListLabelElement"; }
  void SetText(const std::wstring& text) override;
  CListUI* GetOwner() const { return owner_; }

 private:
  friend class CListUI;
  CListUI* owner_ = nullptr;
};

class CListUI : public CControlUI {
 public:
  CListUI();
  ~CListUI() override;
  std::string GetClass() const override { return "List"; }
  bool TakesMouse() const override { return true; }

  // Takes ownership of the item (any control; its text is shown). Selects nothing.
  bool Add(CControlUI* item);
  // Deletes every item; the current index becomes -1, silently.
  void RemoveAll();
  int GetCount() const { return static_cast<int>(items_.size()); }
  CControlUI* GetItemAt(int index) const;
  int GetCurSel() const { return current_; }
  // Selects the item and notifies "itemselect" when the index changed. An index outside the items
  // changes nothing and returns false.
  bool SelectItem(int index, bool takeFocus = false);
  // The text of the selected item; empty without one.
  std::wstring GetText() const override;

  // What the widgets report: the user chose or clicked a row.
  void UserSelected(int index);
  void UserClicked(int index);

 protected:
  explicit CListUI(QWidget* widget);
  // The widget's rows follow the items.
  virtual void ShowRows();
  virtual void ShowCurrent();

 private:
  friend class CListLabelElementUI;
  std::vector<std::unique_ptr<CControlUI>> items_;
  int current_ = -1;
};

class CComboUI : public CListUI {
 public:
  CComboUI();
  std::string GetClass() const override { return "Combo"; }

 protected:
  void ShowRows() override;
  void ShowCurrent() override;
};

}  // namespace skin
