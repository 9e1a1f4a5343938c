#include "gui/widgets/interruption_text.h"

#include "gui/widgets/locale_format.h"
#include "gui/widgets/text.h"

namespace hw::gui {

namespace {

bool fullscreen(std::string_view mode) { return mode == "fullscreen"; }

// A count in the language's digits, as the texts around it are written.
std::string number(long long n) { return format_number(n).toStdString(); }

// The break's minute as a clock shows it (":05"), in the language's digits.
std::string minute_text(int minute) { return (minute < 10 ? format_number(0) : QString()).toStdString() + number(minute); }

}  // namespace

QString clock_text(TimeOfDay t) { return format_clock(t.hour, t.minute); }

QString next_interruption_text(const history::Interruption& next, std::string_view mode) {
  const std::string at = clock_text(next.starts).toStdString();
  if (next.kind == history::INTERRUPT_BLOCK)
    return tr_key(fullscreen(mode) ? "status_next_block_fullscreen" : "status_next_block", {{"time", at}});
  if (next.kind == history::INTERRUPT_POMODORO)
    return tr_key(fullscreen(mode) ? "status_next_break_fullscreen" : "status_next_break",
                  {{"minute", minute_text(next.starts.minute)}, {"length", number(next.length_min)}});
  if (next.kind == history::INTERRUPT_LIMIT) return tr_key("status_limit_reached");
  return tr_key("status_next_none");
}

QString active_interruption_text(const history::Interruption& active) {
  if (active.kind == history::INTERRUPT_BLOCK)
    return tr_key("status_block_active", {{"time", clock_text(active.ends).toStdString()}});
  if (active.kind == history::INTERRUPT_POMODORO)
    return tr_key("status_break_active", {{"time", clock_text(active.ends).toStdString()}});
  if (active.kind == history::INTERRUPT_LIMIT) return tr_key("status_limit_reached");
  return {};
}

QString interruption_notice_text(const history::Interruption& next, long long minutes_left, std::string_view mode) {
  const std::string minutes = number(minutes_left);
  const std::string at = clock_text(next.starts).toStdString();
  if (next.kind == history::INTERRUPT_BLOCK)
    return tr_key(fullscreen(mode) ? "notify_block_soon_fullscreen" : "notify_block_soon",
                  {{"minutes", minutes}, {"time", at}});
  return tr_key(fullscreen(mode) ? "notify_break_soon_fullscreen" : "notify_break_soon",
                {{"minutes", minutes}, {"time", at}, {"length", number(next.length_min)}});
}

}  // namespace hw::gui
