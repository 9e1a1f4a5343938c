#pragma once
// Translated texts as Qt strings.
#include <QChar>
#include <QGuiApplication>
#include <QString>
#include <string_view>

#include "foundation/i18n.h"

namespace hw::gui {

// t(key) of the active language.
inline QString tr_key(std::string_view key) { return QString::fromStdString(hw::i18n::t(key)); }
inline QString tr_key(std::string_view key, const hw::i18n::Args& args) {
  return QString::fromStdString(hw::i18n::t(key, args));
}

// Text from outside the translation tables (program paths, dates, window titles) shown in a
// right-to-left layout: an isolated run of its own direction, so that its slashes, dashes and
// brackets stay where they were written. Left to right, the text is returned unchanged.
inline QString ltr_isolated(const QString& s) {
  if (QGuiApplication::layoutDirection() != Qt::RightToLeft) return s;
  return QChar(0x2066) + s + QChar(0x2069);  // LRI ... PDI
}
// The same with the direction taken from the text's first strong character (a title may be Arabic).
inline QString isolated(const QString& s) {
  if (QGuiApplication::layoutDirection() != Qt::RightToLeft) return s;
  return QChar(0x2068) + s + QChar(0x2069);  // FSI ... PDI
}

}  // namespace hw::gui
