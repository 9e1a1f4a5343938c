#pragma once
// The DNS tab: the blocklist editor that switches the resolver redirect on and off, and the
// opt-in panel of today's lookups per domain. Saving a non-empty list is what arms the redirect
// on the whole machine, so nothing that would arm it is sent before the user has ticked the
// consent box; the service itself checks the password and the patterns again.
#include <QGroupBox>
#include <QWidget>

#include <string>
#include <vector>

#include "gui/widgets/service_state.h"
#include "dns/redirect/context.h"
#include "foundation/clock.h"
#include "foundation/json_text.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace hw::gui {

class CheckRow;
class DomainBars;

using Json = hw::json::Json;

// Where the tab looks for the redirect's state and the machine's resolvers, and what "today" is.
// The defaults are the real machine; tests hand in a private record and a scripted runner, so
// that reading the live resolvers never runs a real command.
struct DnsTabContext {
  dns::redirect::RedirectContext redirect;
  Clock* clock = nullptr;  // null: the system clock
};

// The lookup counts the service keeps for today, with the switch that asks it to keep them.
class DnsStatsPanel : public QGroupBox {
  Q_OBJECT
 public:
  // How many domains the panel asks for.
  static constexpr int ROW_LIMIT = 20;

  DnsStatsPanel(const Json& config, DnsTabContext context = {}, QWidget* parent = nullptr);

  // Refreshes the message and asks the service for today's counts; a failure shows a box unless
  // `quiet`, and leaves the chart as it was.
  void show_stats(bool quiet);
  // Asks, then clears every stored count with the control password.
  void clear_stats();
  // Whether the switch is ticked (stored by the tab's next save, not by ticking).
  bool is_enabled() const;
  // The redirect may have changed: refresh the message and the counts, quietly.
  void on_armed_changed();

  CheckRow* toggle;        // "dnsStatsToggle"
  QPushButton* btn_show;   // "dnsStatsShow"
  QPushButton* btn_clear;  // "dnsStatsClear"
  QLabel* message;         // "dnsStatsMessage"
  DomainBars* bars;        // "domainBars"

 private:
  void refresh_message();
  void set_message(const QString& text);

  DnsTabContext context_;
};

class DnsTab : public QWidget {
  Q_OBJECT
 public:
  explicit DnsTab(DnsTabContext context = {}, QWidget* parent = nullptr);

  // Follows the stored list unless the user has typed, and shows the redirect's state.
  void refresh();
  // Shows whether the service answers; greys out the buttons that need it.
  void set_service_state(ServiceState state);
  // The Enable and Disable buttons.
  void save();
  void disable();

  // The editor's text as a list: blank lines dropped, each line in its stored form.
  std::vector<std::string> editor_patterns() const;
  const std::vector<std::string>& loaded_list() const { return loaded_; }
  bool edited() const { return edited_; }

  ServiceNotice* notice;     // "serviceNotice"
  QLabel* state_line;        // "dnsState"
  QLabel* detail;            // "dnsDetail"
  QPlainTextEdit* editor;    // "dnsEditor"
  CheckRow* consent;         // "dnsConsent"
  DnsStatsPanel* stats;      // "dnsStatsPanel"
  QPushButton* btn_enable;   // "dnsEnable"
  QPushButton* btn_disable;  // "dnsDisable"

 private:
  // Fills the editor as the tab, not as the user: the list becomes the loaded one, not an edit.
  void fill_editor(const std::vector<std::string>& list);
  // False when another writer changed the stored list and the user chose to keep theirs out.
  bool no_conflicting_change(const std::vector<std::string>& list);
  void save_list(const std::vector<std::string>& list, const char* success_key);

  DnsTabContext context_;
  std::vector<std::string> loaded_;
  bool edited_ = false;
  bool filling_ = false;
};

}  // namespace hw::gui
