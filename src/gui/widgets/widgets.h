#pragma once
// The shared widget vocabulary the tray's screens are written in.
#include "gui/widgets/buttons.h"
#include "gui/widgets/card.h"
#include "gui/widgets/check_row.h"
#include "gui/widgets/layout.h"
#include "gui/widgets/message_boxes.h"
#include "gui/widgets/password_prompt.h"
#include "gui/widgets/qt_translations.h"
#include "gui/widgets/text.h"
#include "gui/widgets/time_picker.h"
