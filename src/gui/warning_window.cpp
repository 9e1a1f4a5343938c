#include "gui/warning_window.h"

#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace hw::gui {

namespace {
constexpr const char* kWindowStyle = "background-color: black;";
constexpr const char* kLabelStyle = "color: red; font-size: 60px; font-weight: bold;";
// U+26A0 WARNING SIGN, U+FE0F emoji presentation, then a blank.
constexpr const char* kWarningSign = "\xE2\x9A\xA0\xEF\xB8\x8F ";
}  // namespace

QString warning_text(const QString& reason) { return QString::fromUtf8(kWarningSign) + reason; }

FullScreenWarning::FullScreenWarning(const QString& reason, QWidget* parent) : QWidget(parent) {
  setObjectName("FullScreenWarning");
  setWindowTitle("Hourwarden");
  // A plain QWidget paints its style-sheet background only when asked to.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(kWindowStyle);
  setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);

  auto* layout = new QVBoxLayout(this);
  label_ = new QLabel(warning_text(reason), this);
  label_->setObjectName("FullScreenWarningLabel");
  label_->setStyleSheet(kLabelStyle);
  label_->setAlignment(Qt::AlignCenter);
  label_->setWordWrap(true);
  layout->addWidget(label_);
}

void FullScreenWarning::show_on_screen(QScreen* screen) {
  setScreen(screen);
  setGeometry(screen->geometry());
  show();
  raise();
}

}  // namespace hw::gui
