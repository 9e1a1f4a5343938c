#pragma once
// An hour-and-minute input for the block window's ends.
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QSpinBox;

namespace hw::gui {

class TimePicker : public QWidget {
  Q_OBJECT
 public:
  explicit TimePicker(const QString& time = QStringLiteral("00:00"), QWidget* parent = nullptr);

  // Shows a strict "HH:MM" text (00-23, 00-59); anything else, and no text, shows 00:00.
  void setTime(const std::optional<QString>& time);
  // The shown time as "HH:MM", both parts zero-padded.
  QString timeString() const;

  QSpinBox* hour;    // 0-23, one hour per step
  QSpinBox* minute;  // 0-59, five minutes per step; typing accepts any minute

 protected:
  // One wheel event over a box steps it by exactly one step (up for a positive vertical delta)
  // and is consumed: no acceleration, no scrolling of the surrounding area.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLabel* separator_;
};

}  // namespace hw::gui
