#pragma once
// Width adjusters and the scroll wrapper: the pieces that keep the window's minimum size small
// and wide buttons from stretching across a maximised window.
class QScrollArea;
class QTableWidget;
class QWidget;

namespace hw::gui {

// The least width given to the Settings tab's mode and language boxes.
inline constexpr int FIELD_MAX_WIDTH = 280;
// The widest a full-width button may grow.
inline constexpr int BUTTON_MAX_WIDTH = 420;
// The least width of a wrapping label (CheckRow, the profile boxes' labels).
inline constexpr int _WRAP_MIN_WIDTH = 160;

// Caps the widget's maximum width and returns the same widget.
QWidget* _capped(QWidget* widget, int width = BUTTON_MAX_WIDTH);
template <class W>
W* _capped(W* widget, int width = BUTTON_MAX_WIDTH) {
  _capped(static_cast<QWidget*>(widget), width);
  return widget;
}

// A new row without margins: stretch, the widget, stretch; a capped widget sits centred in its
// column instead of against the leading edge.
QWidget* _centred(QWidget* widget);

// A frameless scroll area holding the widget, which resizes with it; the horizontal bar shows when
// needed. Every tab is wrapped in one, so that a tall or wide tab scrolls instead of forcing the
// window to its size.
QScrollArea* _scrollable(QWidget* widget);

// Makes the row current and selects it whole. QTableView::selectRow takes its column from the
// viewport's far edge in a right-to-left layout, and so selects nothing in a view not yet laid out.
void select_whole_row(QTableWidget* table, int row);

}  // namespace hw::gui
