#pragma once
#include <string>

#include <QString>

namespace hw::gui {

// Why no Qt platform named by QT_QPA_PLATFORM (or the default one) can open a display; empty when
// one can. Checked before the application object exists, because Qt aborts the whole process
// when it cannot connect.
std::string _display_problem();

// Shows the warning on every screen for 30 seconds; the event loop's result. Throws when no
// display can be opened.
int show_fullscreen_warning(int argc, char** argv, const QString& reason);

extern const char* const MSG_WARNING_FAILED;

}  // namespace hw::gui
