// The whole dialogue: both profiles, the blocklist, the first-setup explanation, the save.
#include <cctype>
#include <iostream>

#include <fmt/format.h>

#include "cli/setup.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/text.h"
#include "history/rule_text.h"

namespace hw::cli::setup {

using i18n::t;

namespace {

using json::member;
std::string trim_lower(std::string_view s) { return text::ascii_lower(text::trim(s)); }

}  // namespace

void _describe_rules(Console& io, const Json& cfg, SysTime now) {
  io.out << t("welcome_lead") << '\n';
  for (const char* key : {"welcome_point_limit", "welcome_point_block", "welcome_point_break"})
    io.out << "  - " << t(key) << '\n';
  io.out << '\n';
  for (const char* name : {"weekday", "weekend"}) {
    const auto cells = history::rule_cells(member(cfg, name));
    io.out << "  " << t(name) << '\n';
    io.out << "    " << t("rules_col_limit") << ": " << cells[0] << "   " << t("rules_col_shutdown") << ": " << cells[1]
           << "   " << t("rules_col_sleep") << ": " << cells[2] << '\n';
  }
  io.out << '\n';
  io.out << "  [" << t("welcome_now_title") << "] " << history::start_now_message(cfg, now).second << '\n';
}

void run(Session& s) {
  Console& io = s.io;
  const Json raw = config::read_raw(s.config_path);
  const Json merged = config::read_config(s.config_path, true);
  const bool first_setup = !config::enforcement_started(raw);

  io.out << t("title") << '\n';
  if (first_setup) io.out << t("cui_setup_intro") << '\n';

  const Json weekday = ask_config(io, t("weekday"), member(merged, "weekday"));
  const Json weekend = ask_config(io, t("weekend"), member(merged, "weekend"));
  const std::vector<std::string> blocklist = ask_blocklist(io, member(merged, "DNS_BLOCKLIST"));

  // Written from the file as it stands: keys the user never set keep following the defaults.
  Json cfg = raw.is_object() ? raw : Json::object();
  cfg["weekday"] = weekday;
  cfg["weekend"] = weekend;
  cfg["DNS_BLOCKLIST"] = blocklist;

  if (first_setup) {
    io.out << '\n';
    _describe_rules(io, cfg, s.clock.now());
    const bool start = trim_lower(read_line(io, t("cui_ask_start"))) == "y";
    cfg[config::ENFORCEMENT_STARTED] = start;
    io.out << t(start ? "cui_started" : "cui_not_started") << '\n';
  }

  try {
    config::write_config(cfg, s.config_path);
  } catch (const std::exception& e) {
    io.out << '\n' << fmt::format(SAVE_FAILED, e.what()) << std::endl;
    return;
  }
  io.out << '\n' << t("success") << ' ' << fs::absolute(s.config_path).string() << '\n';
  restart_service(io, s.platform, s.runner);
}

void main() {
  Console io{std::cin, std::cout};
  Session s{io, config::config_path(), system_clock(), current_platform(), proc::system_runner()};
  run(s);
  std::cout.flush();
}

}  // namespace hw::cli::setup
