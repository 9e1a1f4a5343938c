#include "gui/tabs/pending_tab.h"

#include <QLabel>
#include <QVBoxLayout>

#include "gui/style/palette.h"
#include "gui/widgets/card.h"
#include "gui/widgets/layout.h"
#include "gui/widgets/text.h"

namespace hw::gui {

PendingTab::PendingTab(std::string title_key, QWidget* parent) : QWidget(parent), title_key_(std::move(title_key)) {
  setObjectName("pendingTab");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 16);
  outer->addStretch(1);
  QFrame* card = _card();
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(24, 20, 24, 20);
  col->setSpacing(8);
  auto* heading = new QLabel(tr_key(title_key_));
  heading->setObjectName("pendingTitle");
  heading->setAlignment(Qt::AlignCenter);
  heading->setStyleSheet(QString("color: %1; font-size: 16px; font-weight: 600;").arg(palette::TEXT_PRIMARY));
  auto* note = new QLabel(tr_key("tab_pending"));
  note->setObjectName("pendingNote");
  note->setAlignment(Qt::AlignCenter);
  note->setWordWrap(true);
  note->setStyleSheet(QString("color: %1;").arg(palette::TEXT_SECONDARY));
  col->addWidget(heading);
  col->addWidget(note);
  outer->addWidget(_centred(_capped(card, BUTTON_MAX_WIDTH)));
  outer->addStretch(2);
}

}  // namespace hw::gui
