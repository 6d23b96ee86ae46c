// Inside the toolkit: what every control's widget shares. A widget knows its control (owner) until
// the control goes, and paints the control's background before its own content.
#pragma once

class QPainter;
class QRect;

namespace skin {

class CControlUI;

namespace detail {

struct Backed {
  virtual ~Backed() = default;
  CControlUI* owner = nullptr;
};

// The control's background colour, then its background image, over the rectangle.
void PaintBackground(QPainter& painter, const QRect& rect, const CControlUI& control);

}  // namespace detail
}  // namespace skin
