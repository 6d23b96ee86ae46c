// The list controls over QListWidget and QComboBox. Both widgets pick a current row by themselves
// (a combo box its first item when it gets one, a list box its first item when it takes the
// focus); the control keeps its own index, so the widgets are only told it, with their signals
// blocked, and only the user's own choices come back as selections. UI thread only.
#include "app/skin/Lists.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QListWidget>
#include <QSignalBlocker>

#include "app/skin/ControlWidgets.h"

namespace skin {
namespace {

class ListWidget : public QListWidget, public detail::Backed {
 public:
  ListWidget() {
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QListWidget::currentRowChanged, [this](int row) {
      auto* list = dynamic_cast<CListUI*>(owner);
      if (list == nullptr) return;
      if (userAction_ > 0) {
        list->UserSelected(row);
      } else {
        list->UserSelected(list->GetCurSel());  // not the user's: shows the control's index again
      }
    });
    connect(this, &QListWidget::itemClicked, [this](QListWidgetItem* item) {
      if (auto* list = dynamic_cast<CListUI*>(owner)) list->UserClicked(row(item));
    });
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    ++userAction_;
    QListWidget::mousePressEvent(e);
    --userAction_;
  }
  void keyPressEvent(QKeyEvent* e) override {
    ++userAction_;
    QListWidget::keyPressEvent(e);
    --userAction_;
  }

 private:
  int userAction_ = 0;
};

class ComboWidget : public QComboBox, public detail::Backed {
 public:
  ComboWidget() {
    // Only the user's choices come as "activated"; changes made by code do not.
    connect(this, &QComboBox::activated, [this](int index) {
      if (auto* list = dynamic_cast<CListUI*>(owner)) list->UserSelected(index);
    });
  }
};

}  // namespace

// ---- CListLabelElementUI

CListLabelElementUI::CListLabelElementUI() : CControlUI(nullptr) {}

void CListLabelElementUI::SetText(const std::wstring& text) {
  CControlUI::SetText(text);
  if (owner_ != nullptr) owner_->ShowRows();
}

// ---- CListUI

CListUI::CListUI() : CListUI(new ListWidget) {}

CListUI::CListUI(QWidget* widget) : CControlUI(widget) {}

CListUI::~CListUI() { RemoveAll(); }

bool CListUI::Add(CControlUI* item) {
  if (item == nullptr) return false;
  items_.emplace_back(item);
  if (auto* element = dynamic_cast<CListLabelElementUI*>(item)) element->owner_ = this;
  ShowRows();
  return true;
}

void CListUI::RemoveAll() {
  for (auto& item : items_) {
    if (auto* element = dynamic_cast<CListLabelElementUI*>(item.get())) element->owner_ = nullptr;
  }
  items_.clear();
  current_ = -1;
  ShowRows();
}

CControlUI* CListUI::GetItemAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

bool CListUI::SelectItem(int index, bool takeFocus) {
  if (index < 0 || index >= GetCount()) return false;
  if (takeFocus) SetFocus();
  if (index == current_) return true;
  const int old = std::exchange(current_, index);
  ShowCurrent();
  SendNotify("itemselect", static_cast<WPARAM>(index), old);
  return true;
}

std::wstring CListUI::GetText() const {
  CControlUI* item = GetItemAt(current_);
  return item != nullptr ? item->GetText() : std::wstring();
}

void CListUI::UserSelected(int index) {
  if (index < 0 || index >= GetCount() || index == current_) {
    ShowCurrent();
    return;
  }
  const int old = std::exchange(current_, index);
  ShowCurrent();
  SendNotify("itemselect", static_cast<WPARAM>(index), old);
}

void CListUI::UserClicked(int index) {
  if (index >= 0 && index < GetCount()) SendNotify("itemclick", static_cast<WPARAM>(index));
}

void CListUI::ShowRows() {
  auto* list = dynamic_cast<QListWidget*>(GetWidget());
  if (list == nullptr) return;
  const QSignalBlocker quiet(list);
  list->clear();
  for (auto& item : items_) list->addItem(QString::fromStdWString(item->GetText()));
  ShowCurrent();
}

void CListUI::ShowCurrent() {
  auto* list = dynamic_cast<QListWidget*>(GetWidget());
  if (list == nullptr) return;
  const QSignalBlocker quiet(list);
  list->setCurrentRow(current_);
}

// ---- CComboUI

CComboUI::CComboUI() : CListUI(new ComboWidget) {}

void CComboUI::ShowRows() {
  auto* combo = dynamic_cast<QComboBox*>(GetWidget());
  if (combo == nullptr) return;
  const QSignalBlocker quiet(combo);
  combo->clear();
  for (int i = 0; i < GetCount(); ++i) {
    combo->addItem(QString::fromStdWString(GetItemAt(i)->GetText()));
  }
  ShowCurrent();
}

void CComboUI::ShowCurrent() {
  auto* combo = dynamic_cast<QComboBox*>(GetWidget());
  if (combo == nullptr) return;
  const QSignalBlocker quiet(combo);
  combo->setCurrentIndex(GetCurSel());
}

}  // namespace skin
