#include "gui/widgets/buttons.h"

#include <QPushButton>
#include <QString>

#include "gui/style/style.h"

namespace hw::gui {

QPushButton* _secondary_btn(const QString& text) {
  auto* button = new QPushButton(text);
  set_style_property(button, "secondary", true);
  return button;
}

}  // namespace hw::gui
