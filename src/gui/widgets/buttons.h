#pragma once
// Buttons that the sheet draws in a quieter style than the brand-filled primary button.
class QPushButton;
class QString;

namespace hw::gui {

// A push button carrying the dynamic property `secondary` = true, re-polished so the sheet's
// [secondary="true"] rules apply at once.
QPushButton* _secondary_btn(const QString& text);

}  // namespace hw::gui
