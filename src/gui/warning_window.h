#pragma once
// The fullscreen warning: black, with the reason in large red letters, on top of everything
// and without taking the keyboard from the user.
#include <QString>
#include <QWidget>

class QLabel;
class QScreen;

namespace hw::gui {

class FullScreenWarning : public QWidget {
 public:
  explicit FullScreenWarning(const QString& reason, QWidget* parent = nullptr);
  // Covers exactly `screen`: its geometry, shown and raised.
  void show_on_screen(QScreen* screen);
  QLabel* label() const { return label_; }

 private:
  QLabel* label_;
};

// "⚠️ {reason}"
QString warning_text(const QString& reason);

}  // namespace hw::gui
