#pragma once
// Translated texts as Qt strings.
#include <QString>
#include <string_view>

#include "foundation/i18n.h"

namespace hw::gui {

// t(key) of the active language.
inline QString tr_key(std::string_view key) { return QString::fromStdString(hw::i18n::t(key)); }
inline QString tr_key(std::string_view key, const hw::i18n::Args& args) {
  return QString::fromStdString(hw::i18n::t(key, args));
}

}  // namespace hw::gui
