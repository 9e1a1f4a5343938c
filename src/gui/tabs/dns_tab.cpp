#include "gui/tabs/dns_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

#include "control/client.h"
#include "dns/patterns.h"
#include "dns/redirect/redirect.h"
#include "foundation/i18n.h"
#include "gui/style/palette.h"
#include "gui/widgets/domain_bars.h"
#include "gui/widgets/widgets.h"
#include "history/dns_stats_db.h"
#include "history/status.h"

namespace hw::gui {

namespace {

constexpr int EDITOR_HEIGHT = 110;

QLabel* wrapping(const QString& text, const QString& style = QString()) {
  auto* l = new QLabel(text);
  l->setWordWrap(true);
  l->setMinimumWidth(_WRAP_MIN_WIDTH);
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

QString colour_style(const char* colour) { return QString("color: %1;").arg(QString::fromLatin1(colour)); }

// A group box of the tab's explanations: a title and one wrapping text.
QGroupBox* text_box(const char* object_name, const char* title_key, const char* body_key) {
  auto* box = new QGroupBox(tr_key(title_key));
  box->setObjectName(QString::fromLatin1(object_name));
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(12, 10, 12, 12);
  lay->addWidget(wrapping(tr_key(body_key)));
  return box;
}

// The stored blocklist as it is in config.json now; anything that is not text is not a pattern.
std::vector<std::string> stored_blocklist() {
  std::vector<std::string> out;
  const Json list = json::member(history::load_config_raw(), "DNS_BLOCKLIST");
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

QString joined(const std::vector<std::string>& items, const QString& when_empty) {
  if (items.empty()) return when_empty;
  QStringList parts;
  for (const auto& s : items) parts << QString::fromStdString(s);
  return parts.join(QStringLiteral(", "));
}

bool stats_switch_stored(const Json& config) { return json::member(config, "DNS_STATS") == Json(true); }

// A whole number of a statistics row; anything else, a negative count included, counts as none.
long long whole(const Json& row, const char* key) {
  const Json v = json::member(row, key);
  if (v.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(v.get<std::uint64_t>(), LLONG_MAX));
  if (v.is_number_integer()) return std::max<long long>(v.get<long long>(), 0);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a double beyond the range of long long is undefined: clamp first.
    return std::isfinite(d) && d > 0 ? static_cast<long long>(std::min(d, 9.0e18)) : 0;
  }
  return 0;
}

}  // namespace

// --- DnsStatsPanel -----------------------------------------------------------------------------

DnsStatsPanel::DnsStatsPanel(const Json& config, DnsTabContext context, QWidget* parent)
    : QGroupBox(tr_key("dns_stats_group"), parent), context_(std::move(context)) {
  setObjectName(QStringLiteral("dnsStatsPanel"));
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(12, 10, 12, 12);
  lay->setSpacing(6);

  toggle = new CheckRow(tr_key("dns_stats_toggle"));
  toggle->setObjectName(QStringLiteral("dnsStatsToggle"));
  toggle->setChecked(stats_switch_stored(config));
  lay->addWidget(toggle);

  auto* privacy = wrapping(tr_key("dns_stats_privacy", {{"days", std::to_string(history::RETENTION_DAYS)}}),
                           colour_style(palette::TEXT_SECONDARY));
  privacy->setObjectName(QStringLiteral("dnsStatsPrivacy"));
  lay->addWidget(privacy);

  auto* row = new QHBoxLayout;
  btn_show = _secondary_btn(tr_key("dns_stats_show"));
  btn_show->setObjectName(QStringLiteral("dnsStatsShow"));
  btn_clear = _secondary_btn(tr_key("dns_stats_clear"));
  btn_clear->setObjectName(QStringLiteral("dnsStatsClear"));
  row->addWidget(btn_show);
  row->addWidget(btn_clear);
  row->addStretch(1);
  lay->addLayout(row);
  connect(btn_show, &QPushButton::clicked, this, [this] { show_stats(false); });
  connect(btn_clear, &QPushButton::clicked, this, &DnsStatsPanel::clear_stats);

  message = wrapping(QString(), colour_style(palette::TEXT_SECONDARY));
  message->setObjectName(QStringLiteral("dnsStatsMessage"));
  lay->addWidget(message);

  bars = new DomainBars;
  lay->addWidget(bars);

  auto* legend = wrapping(tr_key("dns_stats_legend"),
                          QString("color: %1; font-size: 11px;").arg(QString::fromLatin1(palette::TEXT_MUTED)));
  legend->setObjectName(QStringLiteral("dnsStatsLegend"));
  lay->addWidget(legend);

  refresh_message();
  show_stats(true);
}

bool DnsStatsPanel::is_enabled() const { return toggle->isChecked(); }

void DnsStatsPanel::on_armed_changed() { show_stats(true); }

void DnsStatsPanel::refresh_message() {
  // The proxy sees lookups only while the redirect points the machine at it.
  if (!dns::redirect::dns_state_summary(context_.redirect).armed) {
    set_message(tr_key("dns_stats_disarmed"));
  } else if (!stats_switch_stored(history::load_config_raw())) {
    set_message(tr_key("dns_stats_off"));
  } else {
    set_message(QString());
  }
}

void DnsStatsPanel::set_message(const QString& text) {
  message->setText(text);
  // An empty line would only push the chart down.
  message->setVisible(!text.isEmpty());
}

void DnsStatsPanel::show_stats(bool quiet) {
  refresh_message();
  Clock& clock = context_.clock ? *context_.clock : system_clock();
  Json payload = Json::object();
  payload["date"] = local_date(clock.now());
  payload["limit"] = ROW_LIMIT;
  // Reading the counts needs no password.
  const Json reply = control::send_command("dns_stats", std::nullopt, payload);
  if (json::member(reply, "ok") != Json(true)) {
    if (!quiet) message_box(this, QMessageBox::Warning, tr_key("dns_stats_group"), reply_error(reply));
    return;
  }
  std::vector<history::DomainRow> rows;
  const Json list = json::member(json::member(reply, "data"), "rows");
  if (list.is_array()) {
    for (const auto& r : list) {
      if (!r.is_object()) continue;
      const Json domain = json::member(r, "domain");
      rows.push_back({domain.is_string() ? domain.get<std::string>() : std::string(), whole(r, "queries"),
                      whole(r, "blocked")});
    }
  }
  bars->setData(rows);
  if (rows.empty() && message->text().isEmpty()) set_message(tr_key("dns_stats_empty"));
}

void DnsStatsPanel::clear_stats() {
  if (!ask_yes_no(this, tr_key("dns_stats_group"), tr_key("dns_stats_clear_confirm"))) return;
  const std::optional<QString> password = ask_password(this);
  if (!password) return;
  const Json reply = control::send_command("dns_stats_clear", password->toStdString());
  if (json::member(reply, "ok") == Json(true)) {
    bars->setData({});
    refresh_message();
  } else {
    message_box(this, QMessageBox::Warning, tr_key("dns_stats_group"), reply_error(reply));
  }
}

// --- DnsTab ------------------------------------------------------------------------------------

DnsTab::DnsTab(DnsTabContext context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
  setObjectName(QStringLiteral("dnsTab"));
  const Json config = history::load_config_raw();

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 16, 16, 16);
  root->setSpacing(12);
  notice = new ServiceNotice;
  root->addWidget(notice);

  state_line = wrapping(QString());
  state_line->setObjectName(QStringLiteral("dnsState"));
  root->addWidget(state_line);

  detail = wrapping(QString(), colour_style(palette::TEXT_SECONDARY));
  detail->setObjectName(QStringLiteral("dnsDetail"));
  root->addWidget(detail);

  root->addWidget(text_box("dnsHowBox", "dns_how_title", "dns_how_body"));

  auto* list_box = new QGroupBox(tr_key("dns_blocklist"));
  list_box->setObjectName(QStringLiteral("dnsBlocklistBox"));
  auto* list_lay = new QVBoxLayout(list_box);
  list_lay->setContentsMargins(12, 10, 12, 12);
  list_lay->setSpacing(6);
  list_lay->addWidget(wrapping(tr_key("dns_blocklist_help")));
  editor = new QPlainTextEdit;
  editor->setObjectName(QStringLiteral("dnsEditor"));
  editor->setFixedHeight(EDITOR_HEIGHT);
  // One example of each form a pattern can take.
  editor->setPlaceholderText(QStringLiteral("example.com\n*.example.org\nre:^ads\\..*"));
  list_lay->addWidget(editor);
  root->addWidget(list_box);
  connect(editor, &QPlainTextEdit::textChanged, this, [this] {
    if (!filling_) edited_ = true;
  });

  QGroupBox* risk = text_box("dnsRiskBox", "dns_risk_title", "dns_risk_body");
  risk->setStyleSheet(
      QString("QGroupBox#dnsRiskBox { border-color: %1; }").arg(QString::fromLatin1(palette::DANGER)));
  root->addWidget(risk);

  // Consent is asked afresh every time the tab is built; it is never stored.
  consent = new CheckRow(tr_key("dns_consent"));
  consent->setObjectName(QStringLiteral("dnsConsent"));
  root->addWidget(consent);

  stats = new DnsStatsPanel(config, context_);
  root->addWidget(stats);

  auto* buttons = new QHBoxLayout;
  btn_enable = new QPushButton(tr_key("dns_btn_enable"));
  btn_enable->setObjectName(QStringLiteral("dnsEnable"));
  btn_disable = _secondary_btn(tr_key("dns_btn_disable"));
  btn_disable->setObjectName(QStringLiteral("dnsDisable"));
  buttons->addWidget(btn_enable);
  buttons->addWidget(btn_disable);
  buttons->addStretch(1);
  root->addLayout(buttons);
  connect(btn_enable, &QPushButton::clicked, this, &DnsTab::save);
  connect(btn_disable, &QPushButton::clicked, this, &DnsTab::disable);

  root->addStretch(1);
  refresh();
}

void DnsTab::fill_editor(const std::vector<std::string>& list) {
  QStringList lines;
  for (const auto& s : list) lines << QString::fromStdString(s);
  filling_ = true;
  editor->setPlainText(lines.join(QLatin1Char('\n')));
  filling_ = false;
  loaded_ = list;
  edited_ = false;
}

void DnsTab::refresh() {
  // What the user typed is never replaced here; only an untouched editor follows the store.
  const std::vector<std::string> stored = stored_blocklist();
  if (!edited_ && stored != loaded_) fill_editor(stored);

  const auto summary = dns::redirect::dns_state_summary(context_.redirect);
  state_line->setText(tr_key(summary.armed ? "dns_state_on" : "dns_state_off"));
  // "On" is the state the user asked for and the filter working: the reassuring colour. "Off"
  // is neutral; the risk box says what can go wrong.
  state_line->setStyleSheet(QString("color: %1; font-weight: 600;")
                                .arg(QString::fromLatin1(summary.armed ? palette::SUCCESS : palette::TEXT_SECONDARY)));

  stats->on_armed_changed();

  std::vector<std::string> upstream = dns::redirect::current_upstream_dns(context_.redirect);
  if (upstream.empty()) upstream = dns::redirect::read_system_dns(context_.redirect);
  const QString none = tr_key("dns_none");
  detail->setText(tr_key("dns_recorded", {{"servers", joined(summary.recorded, none).toStdString()}}) + "\n" +
                  tr_key("dns_upstream", {{"servers", joined(upstream, none).toStdString()}}));
}

std::vector<std::string> DnsTab::editor_patterns() const {
  std::vector<std::string> out;
  const QStringList lines = editor->toPlainText().split(QLatin1Char('\n'));
  for (const QString& line : lines) {
    if (line.trimmed().isEmpty()) continue;
    out.push_back(dns::normalize_pattern(line.toStdString()));
  }
  return out;
}

void DnsTab::save() {
  const std::vector<std::string> list = editor_patterns();
  for (const auto& pattern : list) {
    const auto [ok, reason] = dns::validate_pattern(pattern);
    if (!ok) {
      message_box(this, QMessageBox::Warning, tr_key("dns_blocklist"),
                  tr_key("dns_blocklist_error", {{"pattern", pattern}, {"reason", reason}}));
      return;
    }
  }
  // Emptying the list only takes the redirect away: that needs no consent.
  if (!list.empty() && !consent->isChecked()) {
    message_box(this, QMessageBox::Warning, tr_key("tab_dns"), tr_key("dns_consent_required"));
    return;
  }
  if (!no_conflicting_change(list)) return;
  save_list(list, "msg_saved");
}

bool DnsTab::no_conflicting_change(const std::vector<std::string>& list) {
  const std::vector<std::string> stored = stored_blocklist();
  if (stored == loaded_ || stored == list) return true;
  // Someone else (the terminal, the cloud link, another window) saved since the editor was
  // filled; only the user knows which version is meant.
  const QString text = tr_key("dns_conflict", {{"current", joined(stored, QStringLiteral("-")).toStdString()},
                                               {"shown", joined(list, QStringLiteral("-")).toStdString()}});
  if (ask_yes_no(this, tr_key("tab_dns"), text)) return true;
  fill_editor(stored);
  return false;
}

void DnsTab::save_list(const std::vector<std::string>& list, const char* success_key) {
  Json record = history::load_config_raw();
  if (!record.is_object()) record = Json::object();
  record["DNS_BLOCKLIST"] = list;
  record["DNS_STATS"] = stats->is_enabled();
  Json payload = Json::object();
  payload["config"] = std::move(record);

  const std::optional<QString> password = ask_password(this);
  if (!password) return;
  const Json reply = control::send_command("save_config", password->toStdString(), payload);
  if (json::member(reply, "ok") != Json(true)) {
    show_failed(this, reply);
    return;
  }
  show_ok(this, tr_key(success_key));
  loaded_ = list;
  edited_ = false;
  // The service stores the list sorted and without duplicates: an editor whose list was not in
  // that form follows the stored one here.
  refresh();
}

void DnsTab::disable() {
  if (!ask_yes_no(this, tr_key("tab_dns"), tr_key("dns_disable_confirm"))) return;
  editor->clear();  // an edit of the user's: a cancelled prompt leaves the editor empty
  consent->setChecked(false);
  save_list({}, "msg_saved");
}

void DnsTab::set_service_state(ServiceState state) {
  notice->show_state(state);
  btn_enable->setEnabled(state == ServiceState::running);
  btn_disable->setEnabled(state == ServiceState::running);
}

}  // namespace hw::gui
