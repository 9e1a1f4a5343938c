#include "gui/widgets/card.h"

#include <QFrame>
#include <QString>

#include "gui/style/palette.h"

namespace hw::gui {

QFrame* _card(int radius) {
  auto* card = new QFrame;
  card->setObjectName("card");
  card->setStyleSheet(QString("QFrame#card { background: %1; border: 1px solid %2; border-radius: %3px; }")
                          .arg(palette::SURFACE, palette::BORDER)
                          .arg(radius));
  return card;
}

}  // namespace hw::gui
