// Every shipped table against the key catalogue: known keys only, all of them, the placeholders of
// English, and literal braces doubled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "foundation/i18n.h"
#include "foundation/json_text.h"
#include "support/temp_dir.h"

namespace hw::i18n {
namespace {

namespace fs = std::filesystem;

fs::path strings_dir() { return fs::path(HW_TEST_SOURCE_ROOT) / "data" / "shared" / "i18n" / "strings"; }

json::Json load(const fs::path& p) { return json::parse(hw::test::read_text(p)); }

// The keys every screen may ask for.
const std::set<std::string>& catalogue() {
  static const std::set<std::string> keys = {
      // terminal setup
      "ask_restart", "cli_bare_service_hint", "cui_ask_start", "cui_not_started", "cui_setup_intro", "cui_started", "current", "dns_blocklist",
      "dns_blocklist_cui_instruction", "dns_blocklist_cui_replaces", "dns_blocklist_error", "dns_blocklist_result", "dns_blocklist_help", "dns_consent",
      "dns_consent_required", "dns_how_body", "dns_how_title", "dns_risk_body", "dns_risk_body_cli", "dns_risk_title", "end",
      "error_time", "error_number", "error_range", "limit", "pomo", "pomo_hint", "pomo_off_word", "restart_done", "restart_error", "restarting",
      "rules_col_limit", "rules_col_shutdown", "rules_col_sleep", "start", "success", "title", "weekday",
      "weekend", "welcome_lead", "welcome_now_title", "welcome_point_block", "welcome_point_break",
      "welcome_point_limit",
      // terminal status and restore-dns
      "cli_status_header", "cli_status_limit", "cli_status_remaining", "cli_status_remaining_unknown",
      "cli_status_ntp_warning", "cli_status_not_enforcing", "cli_status_not_enforcing_hint", "cli_status_dns_on",
      "cli_status_dns_off", "cli_status_dns_unknown", "restore_dns_nothing",
      // rule texts
      "rules_break", "rules_break_off", "rules_hours", "rules_range", "rules_range_overnight", "welcome_now_block",
      // durations
      "dur_minutes", "dur_hours_minutes", "dur_minutes_seconds",
      "welcome_now_ok_next", "welcome_now_ok_next_nosleep", "welcome_now_pomodoro",
      // tray
      "lbl_remaining", "notify_out_of_time", "notify_remaining", "tray_limiter_note", "tray_open", "tray_quit",
      "window_title", "dlg_auth", "dlg_pw_label",
      // the service's state and the interruption notices
      "service_not_running", "service_starting", "tray_running_no_tray", "notify_block_soon",
      "notify_block_soon_fullscreen", "notify_break_soon", "notify_break_soon_fullscreen", "welcome_now_limit",
      "confirm_save_now", "confirm_resume_now", "status_service_down", "status_service_starting",
      "status_block_active", "status_break_active", "status_limit_reached", "status_next_block",
      "status_next_block_fullscreen", "status_next_break", "status_next_break_fullscreen", "status_next_none",
      "lbl_next", "cloud_cancel_btn", "cloud_expired",
      // message boxes: buttons, titles, the service's everyday errors
      "btn_ok", "btn_yes", "btn_no", "msg_title_ok", "msg_title_failed", "msg_title_error", "error_invalid_password",
      "error_too_many_attempts", "error_service_starting",
      // main window
      "tab_cloud", "tab_dns", "tab_history", "tab_pending", "tab_settings", "tab_status",
      // first-launch dialog
      "btn_cancel", "btn_review_first", "btn_start_now", "confirm_start_now", "setup_lang", "setup_pw",
      "setup_pw_confirm", "setup_pw_empty", "setup_pw_mismatch", "setup_svc_unreachable", "control_port_held", "control_port_held_pid", "setup_title",
      "welcome_nothing_until_start", "welcome_pw_warning",
      // status tab
      "btn_refresh", "lbl_block", "lbl_mode", "lbl_pomo", "lbl_profile", "status_not_started",
      "status_not_started_note", "status_paused", "status_running",
      "status_used_of_total", "mode_normal", "mode_fullscreen",
      // settings tab
      "btn_pw", "btn_save", "btn_svc_start", "btn_svc_stop", "btn_update", "dlg_confirm_title", "dlg_cur_pw",
      "dlg_new_pw_label", "dlg_new_pw_title", "dlg_pw_mismatch", "dlg_reenter", "grp_ctrl", "lbl_lang",
      "msg_paused", "msg_pw_updated", "msg_resumed", "msg_saved", "pomo_off", "update_available",
      "update_err_network", "update_latest",
      // DNS tab
      "dns_btn_disable", "dns_btn_enable", "dns_conflict", "dns_disable_confirm", "dns_none", "dns_recorded",
      "dns_state_off", "dns_state_on", "dns_stats_clear", "dns_stats_clear_confirm", "dns_stats_disarmed",
      "dns_stats_empty", "dns_stats_group", "dns_stats_legend", "dns_stats_off", "dns_stats_privacy",
      "dns_stats_show", "dns_stats_toggle", "dns_upstream",
      // history tab
      "btn_export", "history_export_failed", "history_exported", "chart_title", "chart_no_data", "chart_limit", "chart_tip_used", "chart_tip_limit",
      "chart_tip_no_limit", "col_app", "col_date", "col_exe", "col_limit", "col_profile", "col_time",
      "col_title", "col_updated", "col_used", "sampling_gnome_extension_inactive", "sampling_wayland_unsupported",
      "tab_apps", "titles_for", "titles_none", "track_titles_group", "track_titles_privacy_note",
      "track_titles_toggle",
      // cloud tab
      "cloud_allow_unlock", "cloud_desc", "cloud_link_btn", "cloud_link_failed", "cloud_linked", "cloud_linked_ok",
      "cloud_not_linked", "cloud_no_server", "cloud_server_hint", "cloud_server_label", "cloud_shares", "cloud_unlink_btn", "cloud_unlinked",
      "cloud_waiting"};
  return keys;
}

// The placeholders callers fill in; every other text has none.
const std::map<std::string, std::multiset<std::string>>& placeholder_keys() {
  static const std::map<std::string, std::multiset<std::string>> m = {
      {"cloud_link_failed", {"err"}},
      {"control_port_held_pid", {"pid"}},
      {"status_block_active", {"time"}},
      {"status_break_active", {"time"}},
      {"status_next_block", {"time"}},
      {"status_next_block_fullscreen", {"time"}},
      {"status_next_break", {"minute", "length"}},
      {"status_next_break_fullscreen", {"minute", "length"}},
      {"notify_block_soon", {"minutes", "time"}},
      {"notify_block_soon_fullscreen", {"minutes", "time"}},
      {"notify_break_soon", {"minutes", "time", "length"}},
      {"notify_break_soon_fullscreen", {"minutes", "time", "length"}},
      {"history_export_failed", {"err"}},
      {"history_exported", {"count", "path"}},
      {"error_range", {"min", "max"}},
      {"pomo_hint", {"word"}},
      {"cloud_linked", {"name"}},
      {"cloud_waiting", {"uri"}},
      {"dns_blocklist_error", {"pattern", "reason"}},
      {"cli_status_limit", {"hours"}},
      {"cli_status_remaining", {"minutes"}},
      {"dns_conflict", {"current", "shown"}},
      {"dns_recorded", {"servers"}},
      {"dns_stats_privacy", {"days"}},
      {"dns_upstream", {"servers"}},
      {"dur_minutes", {"minutes"}},
      {"dur_hours_minutes", {"hours", "minutes"}},
      {"dur_minutes_seconds", {"minutes", "seconds"}},
      {"status_used_of_total", {"used", "total"}},
      {"chart_tip_used", {"used"}},
      {"chart_tip_limit", {"limit"}},
      {"notify_remaining", {"minutes"}},
      {"rules_break", {"minute"}},
      {"rules_hours", {"hours"}},
      {"rules_range", {"start", "end"}},
      {"rules_range_overnight", {"start", "end"}},
      {"titles_for", {"app"}},
      {"update_available", {"current", "latest"}},
      {"update_latest", {"version"}},
      {"welcome_now_ok_next", {"sleep", "shutdown"}},
      {"welcome_now_ok_next_nosleep", {"shutdown"}},
  };
  return m;
}

std::multiset<std::string> names_in(const std::string& text) {
  auto v = placeholders(text);
  return {v.begin(), v.end()};
}

// What is left of a text once its placeholders and doubled braces are taken out: no brace may stay.
std::string without_placeholders(const std::string& text) {
  std::string rest;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == '{' || text[i] == '}') && i + 1 < text.size() && text[i + 1] == text[i]) {
      ++i;
    } else if (text[i] == '{') {
      const size_t close = text.find('}', i);
      const std::string name = close == std::string::npos ? "" : text.substr(i + 1, close - i - 1);
      const bool ident = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || c == '_';
      });
      if (ident) {
        i = close;
      } else {
        rest += text[i];
      }
    } else {
      rest += text[i];
    }
  }
  return rest;
}

TEST(Tables, CatalogueHas221Keys) { EXPECT_EQ(catalogue().size(), 221u); }

TEST(Tables, RosterOffersTheShippedLanguages) {
  const auto roster = load(strings_dir() / "languages.json");
  ASSERT_TRUE(roster["supported"].is_object());
  EXPECT_EQ(roster["supported"].begin().key(), "en");
  for (const char* code : {"en", "de", "fr", "es", "pt", "ja", "zh", "id", "ar"})
    EXPECT_TRUE(roster["supported"].contains(code)) << code;
  for (const auto& [code, name] : roster["supported"].items()) {
    EXPECT_EQ(code, _locale_code(code)) << "codes are plain lower-case language subtags";
    EXPECT_TRUE(name.is_string() && !name.get<std::string>().empty()) << code;
  }
  EXPECT_EQ(roster["rtl"], json::Json::array({"ar"}));
}

TEST(Tables, EnglishTextsCarryTheCataloguePlaceholders) {
  const auto en = load(strings_dir() / "en.json");
  for (const auto& key : catalogue()) {
    ASSERT_TRUE(en.contains(key)) << key;
    auto it = placeholder_keys().find(key);
    const std::multiset<std::string> expected = it == placeholder_keys().end() ? std::multiset<std::string>{} : it->second;
    EXPECT_EQ(names_in(en[key].get<std::string>()), expected) << key;
  }
}

TEST(Tables, EveryTableIsCompleteAndMatchesEnglish) {
  const auto roster = load(strings_dir() / "languages.json");
  const auto en = load(strings_dir() / "en.json");
  for (const auto& [code, name] : roster["supported"].items()) {
    SCOPED_TRACE(code);
    const fs::path file = strings_dir() / (code + ".json");
    ASSERT_TRUE(fs::exists(file));
    json::Json table;
    ASSERT_NO_THROW(table = load(file));
    ASSERT_TRUE(table.is_object());
    for (const auto& [key, text] : table.items()) {
      EXPECT_TRUE(catalogue().count(key)) << "unknown key " << key;
      ASSERT_TRUE(text.is_string()) << key;
      const std::string s = text.get<std::string>();
      EXPECT_FALSE(s.empty()) << key;
      if (en.contains(key)) EXPECT_EQ(names_in(s), names_in(en[key].get<std::string>())) << key << ": " << s;
      const std::string rest = without_placeholders(s);
      EXPECT_EQ(rest.find_first_of("{}"), std::string::npos) << key << ": a literal brace must be doubled: " << s;
    }
    for (const auto& key : catalogue()) EXPECT_TRUE(table.contains(key)) << "missing " << key;
  }
}

TEST(Tables, TranslatedTablesAreTranslated) {
  // A table that copies English for most texts is a stub, not a translation.
  const auto roster = load(strings_dir() / "languages.json");
  const auto en = load(strings_dir() / "en.json");
  for (const auto& [code, name] : roster["supported"].items()) {
    if (code == "en") continue;
    const auto table = load(strings_dir() / (code + ".json"));
    int same = 0;
    for (const auto& [key, text] : table.items())
      if (en.contains(key) && en[key] == text) ++same;
    EXPECT_LT(same, 12) << code << " repeats English in " << same << " texts";
  }
}

TEST(Tables, ShippedTablesLoadThroughTheCatalog) {
  hw::test::TempDir home;
  Sources s;
  s.strings_dir = strings_dir();
  s.user_prefs = [p = home.path() / "prefs.json"] { return p; };
  s.system_locale = [] { return std::string("pt_BR.UTF-8"); };
  Catalog c(s);
  EXPECT_EQ(c.get_lang(), "pt");
  EXPECT_NE(c.t("title"), load(strings_dir() / "en.json")["title"].get<std::string>());
  c.set_lang("ar");
  EXPECT_TRUE(c.is_rtl());
}

}  // namespace
}  // namespace hw::i18n
