#pragma once
// A check box whose label wraps. A plain QCheckBox asks for the whole width of its sentence as its
// minimum width, which then becomes the window's minimum width.
#include <QWidget>

class QCheckBox;
class QLabel;
class QMouseEvent;
class QString;

namespace hw::gui {

class CheckRow : public QWidget {
  Q_OBJECT
 public:
  explicit CheckRow(const QString& text, QWidget* parent = nullptr);

  bool isChecked() const;
  void setChecked(bool checked);

  // The bare box: callers connect to its toggled signal and block its signals.
  QCheckBox* box;
  QLabel* label;

 protected:
  // A press anywhere outside the box toggles it; presses on the box reach the box alone.
  void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace hw::gui
