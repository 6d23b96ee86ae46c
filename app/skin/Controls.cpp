// The controls and the Qt widgets that show them. Each widget knows its control (owner) until the
// control goes; the control keeps the state, the widget only shows it and reports the user's
// actions. UI thread only.
#include "app/skin/Controls.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>

#include "app/skin/ControlWidgets.h"
#include "app/skin/PaintManager.h"
#include "app/skin/Registry.h"
#include "app/skin/SkinParse.h"

namespace skin {
namespace {

QString ToQ(const std::wstring& text) { return QString::fromStdWString(text); }
// Skin attribute values arrive as UTF-8, while the controls keep wide text.
std::wstring FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toStdWString();
}

// Room between an option's indicator and its text.
constexpr int kIndicatorSize = 14;
constexpr int kIndicatorGap = 6;

// The widget of a plain control or container. It paints the background and, for a container,
// places the children again whenever its own size changes, since containers set child geometry by
// hand.
class BoxWidget : public QWidget, public detail::Backed {
 protected:
  void paintEvent(QPaintEvent*) override {
    // The control's destructor clears owner, so a paint reaching a widget that outlived its
    // control draws nothing.
    if (owner == nullptr) return;
    QPainter p(this);
    detail::PaintBackground(p, rect(), *owner);
  }
  void resizeEvent(QResizeEvent*) override {
    if (auto* container = dynamic_cast<CContainerUI*>(owner)) container->Relayout();
  }
};

class LabelWidget : public QLabel, public detail::Backed {
 public:
  // Plain text, so a label never reads its text as markup.
  LabelWidget() {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    if (owner != nullptr) {
      QPainter p(this);
      detail::PaintBackground(p, rect(), *owner);
    }
    // The background goes under QLabel's own drawing of the text.
    QLabel::paintEvent(e);
  }
};

class ButtonWidget : public QAbstractButton, public detail::Backed {
 public:
  ButtonWidget() {
    // Hover makes the widget repaint on enter and leave, which the hot image and the raised
    // button's hover colour need.
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    // Clicks reach the control through owner and do nothing once the control is gone.
    connect(this, &QAbstractButton::clicked, [this] {
      if (auto* button = dynamic_cast<CButtonUI*>(owner)) button->Activate();
    });
  }
  // The button's text alignment, set by the skin's "align" attribute and used only when painting.
  int align = Qt::AlignCenter;

 protected:
  // Draw order: the background, then the selected tab's colour, then either the state's image
  // stretched over the whole widget or a drawn check box, mark or raised rectangle, and the text
  // last.
  void paintEvent(QPaintEvent*) override {
    auto* button = dynamic_cast<CButtonUI*>(owner);
    if (button == nullptr) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    detail::PaintBackground(p, rect(), *button);
    const bool hot = underMouse() && isEnabled();
    // ImageFor picks an image by state. An empty name means no image, and a null pixmap from
    // GetImage is treated the same way.
    const std::wstring image = button->ImageFor(hot, isDown());
    const QPixmap pixmap = image.empty() ? QPixmap() : CPaintManagerUI::GetImage(image);
    QRect textRect = rect().adjusted(4, 0, -4, 0);
    auto* option = dynamic_cast<COptionUI*>(button);
    // Only an option that IsTab reports as a tab can get the selected colours.
    const bool tab = option != nullptr && option->IsTab();
    const bool selectedTab = tab && option->IsSelected();
    if (selectedTab) p.fillRect(rect(), QColor::fromRgba(option->GetSelectedBkColor()));
    if (!pixmap.isNull()) {
      p.drawPixmap(rect(), pixmap);
    } else if (tab) {
      // A tab is marked by its colours alone.
    } else if (option != nullptr) {
      // Without images an option shows a check box, or a round mark in a group.
      const QRectF box(2.5, (height() - kIndicatorSize) / 2 + 0.5, kIndicatorSize - 1,
                       kIndicatorSize - 1);
      // The box is 13 px square at x 2.5, centred vertically with integer division (height 20
      // gives a top of 3.5). The half pixels put the 1 px pen on whole pixels.
      p.setPen(QPen(palette().color(QPalette::ButtonText), 1));
      p.setBrush(Qt::white);
      // An option with a group is drawn round; an option alone gets a square box.
      const bool round = !option->GetGroup().empty();
      if (round) {
        p.drawEllipse(box);
      } else {
        p.drawRoundedRect(box, 2, 2);
      }
      // The selected mark is the box shrunk by 3 px on each side, 7 px across, in a fixed blue.
      if (option->IsSelected()) {
        p.setBrush(QColor(0x2d, 0x8c, 0xf0));
        p.setPen(Qt::NoPen);
        if (round) {
          p.drawEllipse(box.adjusted(3, 3, -3, -3));
        } else {
          p.drawRoundedRect(box.adjusted(3, 3, -3, -3), 1, 1);
        }
      }
      // The text starts past the indicator: 2 + 14 + 6 = 22 px from the left.
      textRect.setLeft(2 + kIndicatorSize + kIndicatorGap);
    } else if (button->GetBkColor() == 0 && button->GetBkImage().empty()) {
      // Without images or a colour a button is drawn as a plain raised rectangle.
      p.setPen(QColor(0xa0, 0xa0, 0xa0));
      // Pressed is darkest, hover lighter, otherwise white.
      p.setBrush(isDown() ? QColor(0xd8, 0xd8, 0xd8) : hot ? QColor(0xf4, 0xf4, 0xf4) : Qt::white);
      p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
    // The disabled text colour comes from the palette's Disabled group, which SetTextColor leaves
    // to the style.
    if (!text().isEmpty()) {
      p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                               QPalette::ButtonText));
      // A selected text colour of 0 means none was set, and a disabled tab keeps the disabled
      // colour.
      if (selectedTab && option->GetSelectedTextColor() != 0 && isEnabled()) {
        p.setPen(QColor::fromRgba(option->GetSelectedTextColor()));
      }
      // An option drawn with its indicator always puts its text left, beside the indicator.
      // Everything else follows align.
      const int textAlign =
          option != nullptr && !tab && pixmap.isNull() ? (Qt::AlignLeft | Qt::AlignVCenter) : align;
      p.drawText(textRect, textAlign, text());
    }
  }
};

class EditWidget : public QLineEdit, public detail::Backed {
 public:
  EditWidget() {
    // textChanged also fires on setText. CEditUI::SetText silences it with a signal blocker, so
    // only typing comes back through TextTyped.
    connect(this, &QLineEdit::textChanged, [this](const QString& text) {
      if (auto* edit = dynamic_cast<CEditUI*>(owner)) edit->TextTyped(text.toStdWString());
    });
  }

 protected:
  void focusOutEvent(QFocusEvent* e) override {
    QLineEdit::focusOutEvent(e);
    // Qt's own focus handling runs first; then the control's manager hears "killfocus".
    if (owner != nullptr) owner->SendNotify("killfocus");
  }
};

class ProgressWidget : public QProgressBar, public detail::Backed {
 public:
  // No percentage text on the bar.
  ProgressWidget() { setTextVisible(false); }
};

class SliderWidget : public QSlider, public detail::Backed {
 public:
  SliderWidget() : QSlider(Qt::Horizontal) {
    setFocusPolicy(Qt::NoFocus);
    // Dragging reports once, when the thumb is let go; steps (keys, a click beside the thumb)
    // report at once. Values set by code come with the signals blocked.
    connect(this, &QSlider::sliderReleased, [this] { Report(value()); });
    connect(this, &QSlider::valueChanged, [this](int v) {
      if (!isSliderDown()) Report(v);
    });
  }

 private:
  void Report(int v) {
    // UserValue clamps the value and drops one equal to the stored value, so the same value
    // reported twice notifies once.
    if (auto* slider = dynamic_cast<CSliderUI*>(owner)) slider->UserValue(v);
  }
};

}  // namespace

namespace detail {

// Fills only when the colour's alpha byte is non-zero: 0xFF336699 fills opaque, while 0 or
// 0x00336699 draws nothing. The image, if it loads, is stretched over the rectangle on top.
void PaintBackground(QPainter& painter, const QRect& rect, const CControlUI& control) {
  const DWORD color = control.GetBkColor();
  if ((color >> 24) != 0) painter.fillRect(rect, QColor::fromRgba(color));
  if (!control.GetBkImage().empty()) {
    const QPixmap pixmap = CPaintManagerUI::GetImage(control.GetBkImage());
    if (!pixmap.isNull()) painter.drawPixmap(rect, pixmap);
  }
}

}  // namespace detail

// ---- CControlUI

CControlUI::CControlUI() : CControlUI(new BoxWidget) {}

CControlUI::CControlUI(QWidget* widget) : widget_(widget) {
  // A widget not derived from Backed still shows, but never reports to the control.
  if (auto* backed = dynamic_cast<detail::Backed*>(widget)) backed->owner = this;
}

// The control is unregistered first. Then the widget forgets its control, so later events do
// nothing, and only then is the widget disposed.
CControlUI::~CControlUI() {
  if (manager_ != nullptr) manager_->ForgetControl(this);
  if (auto* backed = dynamic_cast<detail::Backed*>(widget_.data())) backed->owner = nullptr;
  detail::DisposeWidget(widget_.data());
}

void CControlUI::SetName(const std::string& name) {
  // The manager gets the previous name along with the control, so it can file the control under
  // the new one.
  const std::string old = std::exchange(name_, name);
  if (QWidget* w = GetWidget()) w->setObjectName(QString::fromStdString(name));
  if (manager_ != nullptr) manager_->NameControl(this, old);
}

void CControlUI::SetText(const std::wstring& text) {
  // The base only stores the text and repaints; label and edit also push it into their widgets.
  text_ = text;
  Invalidate();
}

void CControlUI::SetToolTip(const std::wstring& tip) {
  if (QWidget* w = GetWidget()) w->setToolTip(ToQ(tip));
}

void CControlUI::SetVisible(bool visible) {
  // Unchanged visibility returns early, sparing the parent a relayout.
  if (visible_ == visible) return;
  visible_ = visible;
  if (QWidget* w = GetWidget()) w->setVisible(visible);
  // The parent lays out again because layouts skip hidden children, so the siblings move into the
  // space.
  if (parent_ != nullptr) parent_->Relayout();
}

void CControlUI::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (QWidget* w = GetWidget()) w->setEnabled(enabled);
}

void CControlUI::SetFocus() {
  if (QWidget* w = GetWidget()) w->setFocus(Qt::OtherFocusReason);
}

void CControlUI::SetBkColor(DWORD argb) {
  bkColor_ = argb;
  Invalidate();
}

void CControlUI::SetBkImage(const std::wstring& path) {
  bkImage_ = path;
  Invalidate();
}

// Returns window coordinates when the widget sits inside the manager's paint window. Otherwise it
// returns the position last stored by SetPos or the skin, or an empty rectangle.
RECT CControlUI::GetPos() const {
  QWidget* w = GetWidget();
  QWidget* window = manager_ != nullptr ? manager_->GetPaintWindow() : nullptr;
  if (w == nullptr || window == nullptr || !window->isAncestorOf(w)) {
    return placement_.pos.value_or(RECT{0, 0, 0, 0});
  }
  const QPoint topLeft = w->mapTo(window, QPoint(0, 0));
  return RECT{topLeft.x(), topLeft.y(), topLeft.x() + w->width(), topLeft.y() + w->height()};
}

void CControlUI::SetPos(const RECT& inParent) {
  // Stored in the parent's coordinates. The parent's Relayout applies it, and a fixed pos wins
  // over inset and sizes.
  placement_.pos = inParent;
  if (parent_ != nullptr) parent_->Relayout();
}

// False for an unknown name or a value that does not parse, leaving the control unchanged. pos,
// inset, width and height only store the placement; they take effect at the container's next
// Relayout, such as when the control is added.
bool CControlUI::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "name") {
    SetName(std::string(value));
  } else if (name == "text") {
    SetText(FromUtf8(value));
  } else if (name == "tooltip") {
    SetToolTip(FromUtf8(value));
  } else if (name == "bkimage") {
    SetBkImage(FromUtf8(value));
  } else if (name == "bkcolor") {
    auto color = detail::ParseColor(value);
    if (!color) return false;
    SetBkColor(*color);
  } else if (name == "visible" || name == "enabled") {
    auto on = detail::ParseBool(value);
    if (!on) return false;
    if (name == "visible") {
      SetVisible(*on);
    } else {
      SetEnabled(*on);
    }
  } else if (name == "pos" || name == "inset") {
    auto rect = detail::ParseRect(value);
    if (!rect) return false;
    if (name == "pos") {
      placement_.pos = *rect;
    } else {
      placement_.inset = *rect;
    }
  } else if (name == "width" || name == "height") {
    auto size = detail::ParseInt(value);
    // Negative sizes are refused. A size of 0 means the control takes the space its container
    // gives it.
    if (!size || *size < 0) return false;
    (name == "width" ? placement_.width : placement_.height) = *size;
  } else {
    return false;
  }
  return true;
}

void CControlUI::SendNotify(std::string_view type, WPARAM wParam, LPARAM lParam) {
  if (manager_ != nullptr) manager_->SendNotify(this, type, wParam, lParam);
}

void CControlUI::Invalidate() {
  if (QWidget* w = GetWidget()) w->update();
}

void CControlUI::Attach(CPaintManagerUI* manager, CContainerUI* parent) {
  // The parent is always taken. The manager's registrations move only when the manager changes,
  // and then the name is filed with the new manager as if newly set.
  parent_ = parent;
  if (manager_ == manager) return;
  if (manager_ != nullptr) manager_->ForgetControl(this);
  manager_ = manager;
  if (manager_ != nullptr && !name_.empty()) manager_->NameControl(this, "");
}

void CControlUI::Detach() {
  if (manager_ != nullptr) manager_->ForgetControl(this);
  manager_ = nullptr;
  parent_ = nullptr;
}

// ---- CContainerUI

CContainerUI::CContainerUI() = default;

CContainerUI::~CContainerUI() { RemoveAll(); }

bool CContainerUI::Add(CControlUI* control) {
  if (control == nullptr) return false;
  // The container takes ownership: the control lives until Remove, RemoveAll or the container's
  // destruction.
  items_.emplace_back(control);
  control->Attach(GetManager(), this);
  QWidget* child = control->GetWidget();
  if (child != nullptr && GetWidget() != nullptr) {
    // setParent hides a widget, so its visibility is applied again after reparenting.
    child->setParent(GetWidget());
    child->setVisible(control->IsVisible());
  }
  Relayout();
  return true;
}

bool CContainerUI::Remove(CControlUI* control) {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [control](const auto& item) { return item.get() == control; });
  if (it == items_.end()) return false;
  // The control is detached after leaving the list and destroyed when this returns, so the removed
  // pointer must not be used again.
  std::unique_ptr<CControlUI> gone = std::move(*it);
  items_.erase(it);
  gone->Detach();
  Relayout();
  return true;
}

void CContainerUI::RemoveAll() {
  // The list is emptied before any child is detached, so the container looks empty while they go.
  // The children are destroyed with gone at the end, and no relayout follows.
  std::vector<std::unique_ptr<CControlUI>> gone;
  gone.swap(items_);
  for (auto& item : gone) item->Detach();
}

CControlUI* CContainerUI::GetItemAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int CContainerUI::GetItemIndex(CControlUI* control) const {
  for (int i = 0; i < GetCount(); ++i) {
    if (items_[static_cast<size_t>(i)].get() == control) return i;
  }
  return -1;
}

// Each child is placed on its own. A fixed pos is used as given; otherwise the container's rect is
// shrunk by the inset, and width or height, when above 0, override the size from the inset's
// top-left. A 200x100 container with inset 10,5,10,5 gives 180x90 at (10,5); width 50 makes it
// 50x90. Hidden children are placed too.
void CContainerUI::Relayout() {
  QWidget* self = GetWidget();
  if (self == nullptr) return;
  const QRect area = self->rect();
  for (auto& item : items_) {
    QWidget* child = item->GetWidget();
    if (child == nullptr) continue;
    const Placement& place = item->GetPlacement();
    if (place.pos) {
      const RECT& r = *place.pos;
      child->setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
      continue;
    }
    QRect r =
        area.adjusted(place.inset.left, place.inset.top, -place.inset.right, -place.inset.bottom);
    if (place.width > 0) r.setWidth(place.width);
    if (place.height > 0) r.setHeight(place.height);
    child->setGeometry(r);
  }
}

void CContainerUI::Attach(CPaintManagerUI* manager, CContainerUI* parent) {
  CControlUI::Attach(manager, parent);
  // Children follow their container to the new manager, with this container as their parent.
  for (auto& item : items_) item->Attach(manager, this);
}

void CContainerUI::Detach() {
  // Children are detached before the container itself.
  for (auto& item : items_) item->Detach();
  CControlUI::Detach();
}

// ---- CVerticalLayoutUI

bool CVerticalLayoutUI::SetAttribute(std::string_view name, std::string_view value) {
  if (name != "childpadding") return CContainerUI::SetAttribute(name, value);
  auto padding = detail::ParseInt(value);
  // A negative padding is refused.
  if (!padding || *padding < 0) return false;
  childPadding_ = *padding;
  Relayout();
  return true;
}

// vertical_ picks the axis. Children with a fixed size along it keep that size; the rest share
// what is left after the fixed sizes and the gaps. For height 300, padding 10 and children of
// height 40, 0 and 0: the gaps take 20, the share is (300 - 40 - 20) / 2 = 120, and the tops are
// 0, 50 and 180. The remainder of the division stays unused, and a share below 0 becomes 0.
void CVerticalLayoutUI::Relayout() {
  QWidget* self = GetWidget();
  if (self == nullptr) return;
  const QRect area = self->rect();
  const int length = vertical_ ? area.height() : area.width();
  int fixed = 0, flexible = 0, shown = 0;
  for (auto& item : Items()) {
    // Hidden children and children without a widget take neither space nor a gap.
    if (!item->IsVisible() || item->GetWidget() == nullptr) continue;
    const int size = vertical_ ? item->GetPlacement().height : item->GetPlacement().width;
    size > 0 ? fixed += size : ++flexible;
    ++shown;
  }
  const int gaps = shown > 1 ? (shown - 1) * childPadding_ : 0;
  const int share = flexible > 0 ? std::max(0, (length - fixed - gaps) / flexible) : 0;
  int at = 0;
  for (auto& item : Items()) {
    QWidget* child = item->GetWidget();
    if (!item->IsVisible() || child == nullptr) continue;
    const Placement& place = item->GetPlacement();
    const int along = (vertical_ ? place.height : place.width) > 0
                          ? (vertical_ ? place.height : place.width)
                          : share;
    // Across the axis a child takes its fixed size, or else the container's full breadth.
    const int across = (vertical_ ? place.width : place.height) > 0
                           ? (vertical_ ? place.width : place.height)
                           : (vertical_ ? area.width() : area.height());
    if (vertical_) {
      child->setGeometry(0, at, across, along);
    } else {
      child->setGeometry(at, 0, along, across);
    }
    at += along + childPadding_;
  }
}

// ---- CTabLayoutUI

bool CTabLayoutUI::SetAttribute(std::string_view name, std::string_view value) {
  if (name != "selectedid") return CContainerUI::SetAttribute(name, value);
  // The pages come after this attribute; the index counts once they are there.
  auto index = detail::ParseInt(value);
  if (!index || *index < 0) return false;
  current_ = *index;
  Relayout();
  return true;
}

bool CTabLayoutUI::SelectItem(int index) {
  // An index out of range changes nothing.
  if (index < 0 || index >= GetCount()) return false;
  current_ = index;
  Relayout();
  return true;
}

void CTabLayoutUI::Relayout() {
  // Only the current page stays visible. A selectedid beyond the pages shows none.
  for (int i = 0; i < GetCount(); ++i) GetItemAt(i)->SetVisible(i == current_);
  CContainerUI::Relayout();
}

// ---- CLabelUI

CLabelUI::CLabelUI() : CLabelUI(new LabelWidget) {}

// Applies the default text colour to the new widget's palette.
CLabelUI::CLabelUI(QWidget* widget) : CControlUI(widget) { SetTextColor(textColor_); }

void CLabelUI::SetText(const std::wstring& text) {
  CControlUI::SetText(text);
  // Whichever Qt widget shows the control gets the text; CEditUI::SetText handles the QLineEdit
  // case.
  if (auto* label = qobject_cast<QLabel*>(GetWidget())) label->setText(ToQ(text));
  if (auto* button = qobject_cast<QAbstractButton*>(GetWidget())) button->setText(ToQ(text));
}

void CLabelUI::SetTextColor(DWORD argb) {
  textColor_ = argb;
  QWidget* w = GetWidget();
  if (w == nullptr) return;
  QPalette palette = w->palette();
  const QColor color = QColor::fromRgba(argb);
  // Only the Active and Inactive groups change, so disabled text keeps the style's colour.
  for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
    palette.setColor(QPalette::Active, role, color);
    palette.setColor(QPalette::Inactive, role, color);
  }
  w->setPalette(palette);
}

void CLabelUI::ApplyFont(int pixelSize, bool bold) {
  QWidget* w = GetWidget();
  if (w == nullptr) return;
  QFont font = w->font();
  // A pixel size of 0 keeps the current size, so "bold" alone changes only the weight.
  if (pixelSize > 0) font.setPixelSize(pixelSize);
  font.setBold(bold);
  w->setFont(font);
}

bool CLabelUI::SetAttribute(std::string_view name, std::string_view value) {
  QWidget* w = GetWidget();
  if (name == "textcolor") {
    auto color = detail::ParseColor(value);
    if (!color) return false;
    SetTextColor(*color);
  } else if (name == "fontsize") {
    auto size = detail::ParseInt(value);
    if (!size || *size <= 0) return false;
    // The current weight is kept when only the size changes.
    ApplyFont(*size, w != nullptr && w->font().bold());
  } else if (name == "bold") {
    auto bold = detail::ParseBool(value);
    if (!bold) return false;
    ApplyFont(0, *bold);
  } else if (name == "align") {
    int align = 0;
    if (value == "left") {
      align = Qt::AlignLeft | Qt::AlignVCenter;
    } else if (value == "center") {
      align = Qt::AlignCenter;
    } else if (value == "right") {
      align = Qt::AlignRight | Qt::AlignVCenter;
    } else {
      return false;
    }
    // The alignment reaches each kind of widget in its own way; a button stores it for painting.
    if (auto* label = qobject_cast<QLabel*>(w)) label->setAlignment(Qt::Alignment(align));
    if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setAlignment(Qt::Alignment(align));
    if (auto* button = dynamic_cast<ButtonWidget*>(w)) button->align = align;
  } else {
    return CControlUI::SetAttribute(name, value);
  }
  return true;
}

// ---- CButtonUI

CButtonUI::CButtonUI() : CButtonUI(new ButtonWidget) {}

CButtonUI::CButtonUI(QWidget* widget) : CLabelUI(widget) {}

void CButtonUI::SetNormalImage(const std::wstring& path) {
  normalImage_ = path;
  Invalidate();
}
void CButtonUI::SetHotImage(const std::wstring& path) {
  hotImage_ = path;
  Invalidate();
}
void CButtonUI::SetPushedImage(const std::wstring& path) {
  pushedImage_ = path;
  Invalidate();
}
void CButtonUI::SetDisabledImage(const std::wstring& path) {
  disabledImage_ = path;
  Invalidate();
}

bool CButtonUI::SetAttribute(std::string_view name, std::string_view value) {
  const std::wstring path = FromUtf8(value);
  if (name == "normalimage") {
    SetNormalImage(path);
  } else if (name == "hotimage") {
    SetHotImage(path);
  } else if (name == "pushedimage") {
    SetPushedImage(path);
  } else if (name == "disabledimage") {
    SetDisabledImage(path);
  } else {
    return CLabelUI::SetAttribute(name, value);
  }
  return true;
}

// A disabled button sends no "click".
void CButtonUI::Activate() {
  if (IsEnabled()) SendNotify("click");
}

std::wstring CButtonUI::ImageFor(bool hot, bool pushed) const {
  // Priority runs disabled, pushed, hot (hot also applies while pushed without a pushed image),
  // then normal. A pushed button with only normal and hot images shows the hot one.
  if (!IsEnabled() && !disabledImage_.empty()) return disabledImage_;
  if (pushed && !pushedImage_.empty()) return pushedImage_;
  if ((hot || pushed) && !hotImage_.empty()) return hotImage_;
  return normalImage_;
}

// ---- COptionUI

COptionUI::COptionUI() = default;

COptionUI::~COptionUI() {
  // Leaves its group, so the group no longer lists this option.
  if (GetManager() != nullptr && !group_.empty()) GetManager()->LeaveGroup(this);
}

bool COptionUI::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "group") {
    SetGroup(std::string(value));
  } else if (name == "selected") {
    auto on = detail::ParseBool(value);
    if (!on) return false;
    selected_ = *on;  // the skin's starting state: no notification
  } else if (name == "selectedimage") {
    SetSelectedImage(FromUtf8(value));
  } else if (name == "selectedhotimage") {
    SetSelectedHotImage(FromUtf8(value));
  } else if (name == "selectedbkcolor" || name == "selectedtextcolor") {
    auto color = detail::ParseColor(value);
    if (!color) return false;
    name == "selectedbkcolor" ? SetSelectedBkColor(*color) : SetSelectedTextColor(*color);
  } else {
    return CButtonUI::SetAttribute(name, value);
  }
  return true;
}

void COptionUI::Selected(bool selected) { SetSelected(selected, true); }

void COptionUI::SetSelected(bool selected, bool notify) {
  // No change means no notification: selecting an already selected option sends nothing.
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate();
  // Only selecting reaches the group. Every other member is deselected, with the same notify flag.
  if (selected && GetManager() != nullptr && !group_.empty()) {
    // A copy: a handler may change the group while it is walked.
    const std::vector<COptionUI*> group = GetManager()->GetOptionGroup(group_);
    for (COptionUI* other : group) {
      if (other != this) other->SetSelected(false, notify);
    }
  }
  // Sent after the others are deselected, so a handler sees the group's final state.
  if (notify) SendNotify("selectchanged");
}

void COptionUI::SetGroup(const std::string& group) {
  // Moves the membership within the manager: out of the old group and into the new one. An empty
  // name belongs to no group.
  if (group == group_) return;
  if (GetManager() != nullptr && !group_.empty()) GetManager()->LeaveGroup(this);
  group_ = group;
  if (GetManager() != nullptr && !group_.empty()) GetManager()->JoinGroup(this);
  Invalidate();
}

void COptionUI::SetSelectedImage(const std::wstring& path) {
  selectedImage_ = path;
  Invalidate();
}
void COptionUI::SetSelectedHotImage(const std::wstring& path) {
  selectedHotImage_ = path;
  Invalidate();
}

void COptionUI::SetSelectedBkColor(DWORD argb) {
  selectedBkColor_ = argb;
  Invalidate();
}
void COptionUI::SetSelectedTextColor(DWORD argb) {
  selectedTextColor_ = argb;
  Invalidate();
}

void COptionUI::Activate() {
  if (!IsEnabled()) return;
  // The click is sent before the selection changes. Pressing a group member that is already
  // selected sends only the click.
  SendNotify("click");
  // A press selects an option of a group (it stays selected) and toggles one alone.
  Selected(group_.empty() ? !selected_ : true);
}

std::wstring COptionUI::ImageFor(bool hot, bool pushed) const {
  // Selected images apply only while enabled; a disabled selected option falls through to the
  // disabled image.
  if (selected_ && IsEnabled()) {
    if ((hot || pushed) && !selectedHotImage_.empty()) return selectedHotImage_;
    if (!selectedImage_.empty()) return selectedImage_;
  }
  return CButtonUI::ImageFor(hot, pushed);
}

void COptionUI::Attach(CPaintManagerUI* manager, CContainerUI* parent) {
  // Group membership moves only when the manager changes. Reattaching under a new parent in the
  // same manager keeps it.
  const bool joins = manager != GetManager();
  if (joins && GetManager() != nullptr && !group_.empty()) GetManager()->LeaveGroup(this);
  CButtonUI::Attach(manager, parent);
  if (joins && manager != nullptr && !group_.empty()) manager->JoinGroup(this);
}

void COptionUI::Detach() {
  // Leaves the group while the manager is still known, since CButtonUI::Detach clears it.
  if (GetManager() != nullptr && !group_.empty()) GetManager()->LeaveGroup(this);
  CButtonUI::Detach();
}

// ---- CEditUI

CEditUI::CEditUI() : CLabelUI(new EditWidget) {}

// The stored text, kept current by TextTyped as the user types.
std::wstring CEditUI::GetText() const { return CControlUI::GetText(); }

void CEditUI::SetText(const std::wstring& text) {
  CControlUI::SetText(text);
  if (auto* edit = qobject_cast<QLineEdit*>(GetWidget())) {
    // The blocker keeps textChanged from echoing this text back through TextTyped.
    const QSignalBlocker quiet(edit);
    edit->setText(ToQ(text));
  }
}

// Stores the typed text without writing it back into the widget, which already shows it.
void CEditUI::TextTyped(const std::wstring& text) { CControlUI::SetText(text); }

void CEditUI::SetPasswordMode(bool on) {
  password_ = on;
  if (auto* edit = qobject_cast<QLineEdit*>(GetWidget())) {
    edit->setEchoMode(on ? QLineEdit::Password : QLineEdit::Normal);
  }
}

void CEditUI::SetReadOnly(bool on) {
  readOnly_ = on;
  if (auto* edit = qobject_cast<QLineEdit*>(GetWidget())) edit->setReadOnly(on);
}

void CEditUI::SetMaxChar(int count) {
  // The limit lives only in the widget; SetAttribute only passes counts above 0.
  if (auto* edit = qobject_cast<QLineEdit*>(GetWidget())) edit->setMaxLength(count);
}

bool CEditUI::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "password" || name == "readonly") {
    auto on = detail::ParseBool(value);
    if (!on) return false;
    name == "password" ? SetPasswordMode(*on) : SetReadOnly(*on);
  } else if (name == "maxchar") {
    auto count = detail::ParseInt(value);
    if (!count || *count <= 0) return false;
    SetMaxChar(*count);
  } else {
    return CLabelUI::SetAttribute(name, value);
  }
  return true;
}

// ---- CProgressUI, CSliderUI

CProgressUI::CProgressUI() : CProgressUI(new ProgressWidget) {}

// During construction this runs CProgressUI::ShowValue whatever the subclass, so only a
// QProgressBar is filled. CSliderUI's constructor shows the value again for its slider.
CProgressUI::CProgressUI(QWidget* widget) : CControlUI(widget) { ShowValue(); }

bool CProgressUI::SetAttribute(std::string_view name, std::string_view value) {
  if (name != "min" && name != "max" && name != "value") {
    return CControlUI::SetAttribute(name, value);
  }
  auto number = detail::ParseInt(value);
  if (!number) return false;
  if (name == "min") {
    SetMinValue(*number);
  } else if (name == "max") {
    SetMaxValue(*number);
  } else {
    SetValue(*number);
  }
  return true;
}

void CProgressUI::SetValue(int value) {
  // The upper bound is never below min_, so std::clamp always gets a valid range: with min 10 and
  // max 5, a value of 7 becomes 10.
  value_ = std::clamp(value, min_, std::max(min_, max_));
  ShowValue();
}

void CProgressUI::SetMinValue(int value) {
  // Changing a bound clamps the current value again.
  min_ = value;
  SetValue(value_);
}

void CProgressUI::SetMaxValue(int value) {
  max_ = value;
  SetValue(value_);
}

void CProgressUI::ShowValue() {
  if (auto* bar = qobject_cast<QProgressBar*>(GetWidget())) {
    bar->setRange(min_, std::max(min_, max_));
    bar->setValue(value_);
  }
}

CSliderUI::CSliderUI() : CProgressUI(new SliderWidget) { ShowValue(); }

void CSliderUI::UserValue(int value) {
  // Clamped as in SetValue. An unchanged value sends nothing, and the widget is not set again
  // because it already shows the value.
  value = std::clamp(value, min_, std::max(min_, max_));
  if (value == value_) return;
  value_ = value;
  SendNotify("valuechanged");
}

void CSliderUI::ShowValue() {
  if (auto* slider = qobject_cast<QSlider*>(GetWidget())) {
    // Blocked so that values set by code never come back as user values through Report.
    const QSignalBlocker quiet(slider);
    slider->setRange(min_, std::max(min_, max_));
    slider->setValue(value_);
  }
}

}  // namespace skin
