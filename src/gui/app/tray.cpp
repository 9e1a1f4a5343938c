#include "gui/app/tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <climits>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "gui/widgets/locale_format.h"
#include "gui/widgets/interruption_text.h"

namespace hw::gui {

namespace {

QString text_of(const char* key) { return QString::fromStdString(i18n::t(key)); }

}  // namespace

QIcon _load_icon(QApplication& app, const std::filesystem::path& icon_path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(icon_path, ec)) {
    QIcon icon(QString::fromStdString(icon_path.string()));
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) return icon;
  }
  return app.style()->standardIcon(QStyle::SP_ComputerIcon);
}

void show_window(QWidget* window) {
  if (!window) return;
  window->showNormal();
  window->raise();
  window->activateWindow();
}

QString _tool_tip(const history::Status& status, const QString& state_line) {
  const int remaining = static_cast<int>(std::clamp<long long>(status.remaining_min, INT_MIN + 1LL, INT_MAX));
  return text_of("window_title") + "\n" + (state_line.isEmpty() ? QString() : state_line + "\n") +
         text_of("lbl_remaining") + " " + format_minutes(remaining) + " (" + format_profile(status.profile_name) +
         ", " + format_mode(status.mode) + ")";
}

QString _state_line(ServiceState service, bool started, const history::Status& status, const hw::json::Json& cfg,
                    SysTime now) {
  if (const char* key = service_notice_key(service)) return text_of(key);
  if (!started) return text_of("status_not_started");
  if (status.paused) return text_of("status_paused");
  const history::Interruption active = history::active_interruption(cfg, now, status.used_s);
  if (!active.kind.empty()) return active_interruption_text(active);
  const auto upcoming = history::upcoming_interruptions(cfg, now);
  return next_interruption_text(upcoming.empty() ? history::Interruption{} : upcoming.front(), status.mode);
}

namespace {

// The icon as the desktop draws a disabled one: a greyed tray icon says "not enforcing" at a glance.
QIcon greyed(const QIcon& icon) {
  QIcon out;
  for (int size : {16, 22, 24, 32, 48, 64}) out.addPixmap(icon.pixmap(size, size, QIcon::Disabled));
  return out;
}

}  // namespace

Tray::Tray(const QIcon& icon, QWidget* window, std::function<void()> force_quit, QObject* parent)
    : QObject(parent),
      window_(window),
      force_quit_(std::move(force_quit)),
      menu_(std::make_unique<QMenu>()),
      icon_(std::make_unique<QSystemTrayIcon>(icon)),
      interruptions_([this](const QString& title, const QString& body) { return deliver_ && deliver_(title, body); }),
      status_([] { return history::compute_status(); }),
      today_([] { return local_date(system_clock().now()); }),
      service_([] { return query_service(); }),
      config_([] { return history::load_config_raw(); }),
      now_([] { return system_clock().now(); }),
      normal_icon_(icon),
      down_icon_(greyed(icon)) {
  menu_->setObjectName("trayMenu");
  icon_->setObjectName("trayIcon");
  icon_->setToolTip(text_of("window_title"));

  open_ = menu_->addAction(text_of("tray_open"));
  open_->setObjectName("trayOpen");
  connect(open_, &QAction::triggered, this, [this] { show_window(window_); });
  menu_->addSeparator();
  note_ = menu_->addAction(text_of("tray_limiter_note"));
  note_->setObjectName("trayLimiterNote");
  note_->setEnabled(false);
  quit_ = menu_->addAction(text_of("tray_quit"));
  quit_->setObjectName("trayQuit");
  connect(quit_, &QAction::triggered, this, [this] {
    if (force_quit_) force_quit_();
    QCoreApplication::quit();
  });

  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, &Tray::on_activated);
  deliver_ = desktop_delivery(icon_.get());
  notifier_ = std::make_unique<RemainingNotifier>(
      Deliver([this](const QString& title, const QString& body) { return deliver_ && deliver_(title, body); }));

  timer_.setObjectName("trayTimer");
  timer_.setInterval(TICK_MS);
  // The sampler adds the whole seconds between ticks: a coarse timer may fire 5 % early, and a
  // tick of 4.8 s would count 4.
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &Tray::tick);
}

Tray::~Tray() {
  timer_.stop();
  icon_->hide();
}

void Tray::on_activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) show_window(window_);
}

void Tray::update_tray() {
  try {
    const ServiceState service = service_().state;
    icon_->setIcon(service == ServiceState::running ? normal_icon_ : down_icon_);
    history::Status st = status_();
    const hw::json::Json cfg = config_();
    const SysTime now = now_();
    const bool started = config::enforcement_started(cfg);
    // Warnings only for what will happen: nothing is enforced while paused, before the start, or
    // with no service (one that is starting will enforce once its clock is checked).
    const bool enforcing = service != ServiceState::not_running && started && !st.paused;
    notifier_->tick(enforcing ? std::optional<long long>(st.remaining_min) : std::nullopt, today_());
    // A reached limit has already ended the day: a break notice then would be noise.
    const bool limit_reached = history::active_interruption(cfg, now, st.used_s).kind == history::INTERRUPT_LIMIT;
    interruptions_.tick(cfg, now, enforcing && !limit_reached, st.mode);
    icon_->setToolTip(_tool_tip(st, _state_line(service, started, st, cfg, now)));
  } catch (...) {
    // The next tick tries again; the tool tip keeps what it said.
  }
}

void Tray::tick() {
  update_tray();
  steps_.run();
}

void Tray::start() { timer_.start(); }

}  // namespace hw::gui
