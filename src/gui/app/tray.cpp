#include "gui/app/tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <climits>

#include "foundation/clock.h"
#include "foundation/i18n.h"
#include "gui/widgets/locale_format.h"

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

QString _tool_tip(const history::Status& status) {
  const int remaining = static_cast<int>(std::clamp<long long>(status.remaining_min, INT_MIN + 1LL, INT_MAX));
  return text_of("window_title") + "\n" + text_of("lbl_remaining") + " " + format_minutes(remaining) + " (" +
         format_profile(status.profile_name) + ", " + format_mode(status.mode) + ")";
}

Tray::Tray(const QIcon& icon, QWidget* window, std::function<void()> force_quit, QObject* parent)
    : QObject(parent),
      window_(window),
      force_quit_(std::move(force_quit)),
      menu_(std::make_unique<QMenu>()),
      icon_(std::make_unique<QSystemTrayIcon>(icon)),
      status_([] { return history::compute_status(); }),
      today_([] { return local_date(system_clock().now()); }) {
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
  notifier_ = std::make_unique<RemainingNotifier>(icon_.get());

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
    history::Status st = status_();
    notifier_->tick(st.remaining_min, today_());
    icon_->setToolTip(_tool_tip(st));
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
