#include "gui/tabs/cloud_tab.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSysInfo>
#include <QVBoxLayout>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "cloud/pairing.h"
#include "control/client.h"
#include "foundation/config.h"
#include "foundation/platform.h"
#include "foundation/version.h"
#include "gui/style/palette.h"
#include "gui/widgets/widgets.h"
#include "sampler/sampler.h"

namespace hw::gui {

namespace {

// The status pill's fixed part; refresh adds the colour pair.
constexpr const char* PILL_STYLE = "border-radius: 19px; font-weight: bold; font-size: 13px;";

QString secondary_text_style(const char* extra = "") {
  return QString("border: none; color: %1;%2").arg(palette::TEXT_SECONDARY, QString::fromLatin1(extra));
}

QLabel* wrapped(const QString& text, const char* name, const QString& style) {
  auto* l = new QLabel(text);
  l->setObjectName(QString::fromLatin1(name));
  l->setWordWrap(true);
  l->setStyleSheet(style);
  return l;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The verification page comes from the cloud service. Only a web address goes to the desktop's
// opener: another scheme (file:, a registered custom handler) could start a local program.
bool is_web_address(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

}  // namespace

std::string _agent_platform(std::string_view system_name) {
  if (system_name.find("Windows") != std::string_view::npos) return "windows";
  if (system_name.find("Darwin") != std::string_view::npos) return "darwin";
  return "linux";
}

std::string _agent_platform() { return _agent_platform(platform_name(current_platform())); }

std::string _pairing_host_name() {
  const std::string name = QSysInfo::machineHostName().toStdString();
  return name.empty() ? std::string("PC") : name;
}

namespace {
// The tray's own settings, per user: on Linux $XDG_CONFIG_HOME/Hourwarden/tray.ini.
QSettings tray_settings() { return QSettings(QSettings::IniFormat, QSettings::UserScope, "Hourwarden", "tray"); }
constexpr const char* SERVER_SETTING = "cloud/server";
}  // namespace

QString _initial_server_address() {
  const std::string configured = config::constants().CLOUD_BASE_URL;
  if (!configured.empty()) return QString::fromStdString(configured);
  return tray_settings().value(SERVER_SETTING).toString().trimmed();
}

void _remember_server_address(const QString& origin) {
  QSettings s = tray_settings();
  s.setValue(SERVER_SETTING, origin);
  s.sync();
}

// ---------------------------------------------------------------------------------------------
// _PairingWorker

// What the worker and its thread share. `owner` is cleared, under the lock, before the worker
// object goes, and the thread emits only under that lock: no signal can come from a dead object.
struct _PairingWorker::Shared {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  bool in_request = false;
  bool running = false;
  _PairingWorker* owner = nullptr;
  std::thread thread;
};

_PairingWorker::_PairingWorker(std::string device_code, std::string base_url, QObject* parent)
    : _PairingWorker(std::move(device_code), std::move(base_url), nullptr, Timing{}, parent) {}

_PairingWorker::_PairingWorker(std::string device_code, std::string base_url, Poll poll, Timing timing,
                               QObject* parent)
    : QObject(parent),
      device_code_(std::move(device_code)),
      base_url_(std::move(base_url)),
      poll_(poll ? std::move(poll)
                 : Poll([](const std::string& code, const std::string& url) { return cloud::poll_pairing(code, url); })),
      timing_(timing),
      shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
}

_PairingWorker::~_PairingWorker() {
  std::unique_lock lock(shared_->m);
  shared_->owner = nullptr;
  shared_->cancelled = true;
  const bool busy = shared_->in_request;
  lock.unlock();
  shared_->cv.notify_all();
  if (!shared_->thread.joinable()) return;
  // Between polls the thread sees the flag at once and ends; waiting is then short. Inside a
  // request it may take up to the HTTP time-out, which a closing window must not wait for: the
  // thread then finishes alone, holding only what it shares with nobody but this state.
  if (busy) {
    shared_->thread.detach();
  } else {
    shared_->thread.join();
  }
}

void _PairingWorker::start() {
  if (started_) return;
  started_ = true;
  {
    std::lock_guard lock(shared_->m);
    if (shared_->cancelled) return;
    shared_->running = true;
  }
  shared_->thread = std::thread(&_PairingWorker::_run, shared_, device_code_, base_url_, poll_, timing_);
}

void _PairingWorker::cancel() {
  {
    std::lock_guard lock(shared_->m);
    shared_->cancelled = true;
  }
  shared_->cv.notify_all();
}

bool _PairingWorker::active() const {
  std::lock_guard lock(shared_->m);
  return shared_->running;
}

void _PairingWorker::_run(std::shared_ptr<Shared> s, std::string device_code, std::string base_url, Poll poll,
                          Timing timing) {
  const auto end = std::chrono::steady_clock::now() + timing.deadline;
  std::unique_lock lock(s->m);
  while (!s->cancelled && std::chrono::steady_clock::now() < end) {
    s->in_request = true;
    lock.unlock();
    std::optional<Json> reply;
    std::optional<std::string> error;
    try {
      reply = poll(device_code, base_url);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = UNKNOWN_ERROR;
    }
    lock.lock();
    s->in_request = false;
    if (s->cancelled) break;
    if (error) {
      if (s->owner) emit s->owner->failed(QString::fromStdString(*error));
      break;
    }
    if (reply && !reply->empty()) {
      if (s->owner) emit s->owner->finished(*reply);
      break;
    }
    s->cv.wait_for(lock, timing.interval, [&] { return s->cancelled; });
  }
  // Past the deadline without an answer: the code is dead, and the tab must offer Link again.
  if (!s->cancelled && s->owner) emit s->owner->expired();
  s->running = false;
}

// ---------------------------------------------------------------------------------------------
// CloudTab

CloudTab::CloudTab(QWidget* parent)
    : QWidget(parent),
      start_pairing_fn([](const std::string& name, const std::string& platform,
                          const std::optional<std::string>& agent_version, const std::string& base_url) {
        return cloud::start_pairing(name, platform, agent_version, base_url);
      }),
      open_url([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      save_reporter_token([](const std::string& token) { sampler::save_reporter_token(token); }),
      clear_reporter_token([] { sampler::clear_reporter_token(); }) {
  setObjectName("cloudTab");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(10);

  notice = new ServiceNotice;
  col->addWidget(notice);

  status_label = new QLabel("-");
  status_label->setObjectName("cloudStatus");
  status_label->setAlignment(Qt::AlignCenter);
  status_label->setTextFormat(Qt::PlainText);  // the device name comes from the cloud service
  status_label->setFixedHeight(38);
  status_label->setStyleSheet(PILL_STYLE);
  col->addWidget(status_label);

  QFrame* card = _card();
  auto* inner = new QVBoxLayout(card);
  inner->setContentsMargins(20, 16, 20, 16);
  inner->setSpacing(8);

  desc_label = wrapped(tr_key("cloud_desc"), "cloudDesc", secondary_text_style());
  inner->addWidget(desc_label);

  code_label = new QLabel;
  code_label->setObjectName("cloudCode");
  code_label->setAlignment(Qt::AlignCenter);
  code_label->setTextFormat(Qt::PlainText);  // the code comes from the cloud service
  code_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  code_label->setStyleSheet(
      QString("font-size: 34px; font-weight: bold; letter-spacing: 4px; border: none; color: %1;").arg(palette::ACCENT));
  code_label->hide();
  inner->addWidget(code_label);

  hint_label = wrapped(QString(), "cloudHint", secondary_text_style());
  hint_label->setAlignment(Qt::AlignCenter);
  hint_label->setTextFormat(Qt::PlainText);
  hint_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  hint_label->hide();
  inner->addWidget(hint_label);

  auto* form = new QFormLayout;
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(8);
  server_edit = new QLineEdit(_initial_server_address());
  server_edit->setObjectName("cloudServer");
  server_edit->setPlaceholderText(tr_key("cloud_server_hint"));
  // An address is written left to right whatever the language.
  server_edit->setLayoutDirection(Qt::LeftToRight);
  auto* server_label = new QLabel(tr_key("cloud_server_label"));
  server_label->setStyleSheet("border: none;");
  server_label->setBuddy(server_edit);
  server_edit->setAccessibleName(tr_key("cloud_server_label"));
  form->addRow(server_label, server_edit);
  inner->addLayout(form);

  // The sentence says what a remote unlock does, which takes more than one line in most languages:
  // a plain check box would not wrap it and would widen the whole window instead.
  auto* unlock_row = new CheckRow(tr_key("cloud_allow_unlock"));
  unlock_row->setObjectName("cloudAllowUnlockRow");
  unlock_row->setStyleSheet("border: none;");
  allow_unlock_row = unlock_row;
  allow_unlock_box = unlock_row->box;
  allow_unlock_box->setObjectName("cloudAllowUnlock");
  allow_unlock_box->setChecked(true);
  inner->addWidget(unlock_row);

  shares_label = wrapped(tr_key("cloud_shares"), "cloudShares", secondary_text_style(" font-size: 11px;"));
  inner->addWidget(shares_label);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  link_button = new QPushButton(tr_key("cloud_link_btn"));
  link_button->setObjectName("cloudLinkButton");
  unlink_button = _secondary_btn(tr_key("cloud_unlink_btn"));
  unlink_button->setObjectName("cloudUnlinkButton");
  cancel_button = _secondary_btn(tr_key("cloud_cancel_btn"));
  cancel_button->setObjectName("cloudCancelButton");
  cancel_button->hide();
  buttons->addWidget(link_button);
  buttons->addWidget(cancel_button);
  buttons->addWidget(unlink_button);
  inner->addLayout(buttons);
  connect(link_button, &QPushButton::clicked, this, [this] { link(); });
  connect(unlink_button, &QPushButton::clicked, this, [this] { unlink(); });
  connect(cancel_button, &QPushButton::clicked, this, [this] { cancel_pairing(); });

  col->addWidget(card);
  col->addStretch(1);

  refresh();
}

CloudTab::~CloudTab() { _stop_worker(); }

void CloudTab::_stop_worker() {
  // The worker's destructor cancels and never waits on a request in flight; a signal it emitted
  // before is dropped by the generation check of its connection.
  ++generation_;
  worker_.reset();
}

void CloudTab::_hide_pairing() {
  code_label->hide();
  code_label->clear();
  hint_label->hide();
  cancel_button->hide();
}

void CloudTab::cancel_pairing() {
  _stop_worker();
  _hide_pairing();
  refresh();
}

void CloudTab::set_service_state(ServiceState state) { _apply_state(state, linked_); }

void CloudTab::_apply_state(ServiceState state, bool linked) {
  notice->show_state(state);
  const bool answers = state == ServiceState::running;
  const bool pairing = worker_ && !code_label->isHidden();
  link_button->setEnabled(answers && !linked && !pairing);
  server_edit->setEnabled(!linked && !pairing);
  allow_unlock_row->setEnabled(!linked);
  unlink_button->setEnabled(answers && linked);
}

void CloudTab::refresh() {
  const ServiceStatus service = service_status_from(control::send_command("status"));
  const Json& data = service.data;
  linked_ = service.state != ServiceState::not_running && json::member(data, "linked") == Json(true);
  QString colours;
  if (service.state == ServiceState::not_running) {
    // Whether this computer is linked is kept by the service; without it, nothing can be said.
    status_label->setText(tr_key("status_service_down"));
    colours = QString(" background:%1; color:%2;").arg(palette::SURFACE_HOVER, palette::DANGER);
  } else if (service.state == ServiceState::starting) {
    status_label->setText(tr_key("status_service_starting"));
    colours = QString(" background:%1; color:%2;").arg(palette::SURFACE_HOVER, palette::WARNING);
  } else if (linked_) {
    const std::string name = text_of(json::member(data, "linked_name"));
    status_label->setText(tr_key("cloud_linked", {{"name", name.empty() ? std::string("-") : name}}));
    colours = QString(" background:%1; color:%2;").arg(palette::SURFACE_HOVER, palette::SUCCESS);
  } else {
    status_label->setText(tr_key("cloud_not_linked"));
    colours = QString(" background:%1; color:%2;").arg(palette::BORDER, palette::TEXT_SECONDARY);
  }
  status_label->setStyleSheet(QString::fromLatin1(PILL_STYLE) + colours);
  if (linked_) {
    // What the link was made with, not what a new link would use.
    const std::string origin = text_of(json::member(data, "linked_base_url"));
    if (!origin.empty()) server_edit->setText(QString::fromStdString(origin));
    const Json accept = json::member(data, "accept_remote_unlock");
    if (accept.is_boolean()) allow_unlock_box->setChecked(accept.get<bool>());
  }
  _apply_state(service.state, linked_);
}

void CloudTab::link() {
  const std::string origin = server_edit->text().trimmed().toStdString();
  if (origin.empty()) {
    show_failed(this, tr_key("cloud_no_server"));
    server_edit->setFocus();
    return;
  }

  Json reply;
  try {
    reply = start_pairing_fn(_pairing_host_name(), _agent_platform(), std::string(APP_VERSION), origin);
  } catch (const std::exception& e) {
    show_failed(this, tr_key("cloud_link_failed", {{"err", e.what()}}));
    return;
  }
  // The server answered: this is the address to offer next time.
  _remember_server_address(QString::fromStdString(origin));

  const std::string device_code = text_of(json::member(reply, "device_code"));
  const QString uri = QString::fromStdString(text_of(json::member(reply, "verification_uri")));
  const Json user_code = json::member(reply, "user_code");
  code_label->setText(user_code.is_null() ? QString() : QString::fromStdString(json::to_text(user_code)));
  hint_label->setText(tr_key("cloud_waiting", {{"uri", uri.toStdString()}}));
  code_label->show();
  hint_label->show();
  cancel_button->show();
  link_button->setEnabled(false);
  server_edit->setEnabled(false);

  // Not opening the page is no failure: the hint shows the address.
  const QUrl url(uri, QUrl::StrictMode);
  if (open_url && is_web_address(url)) {
    try {
      open_url(url);
    } catch (const std::exception&) {
    }
  }

  _stop_worker();
  worker_ = std::make_unique<_PairingWorker>(device_code, origin, poll_fn, poll_timing);
  const unsigned long long generation = generation_;
  // Queued: the worker emits from its own thread, and every widget change belongs to this one.
  connect(
      worker_.get(), &_PairingWorker::finished, this,
      [this, generation, origin](const Json& approved) {
        if (generation == generation_) _store(approved, origin);
      },
      Qt::QueuedConnection);
  connect(
      worker_.get(), &_PairingWorker::failed, this,
      [this, generation](const QString& error) {
        if (generation == generation_) _failed(error);
      },
      Qt::QueuedConnection);
  connect(
      worker_.get(), &_PairingWorker::expired, this,
      [this, generation] {
        if (generation != generation_) return;
        cancel_pairing();
        hint_label->setText(tr_key("cloud_expired"));
        hint_label->show();
      },
      Qt::QueuedConnection);
  worker_->start();
}

void CloudTab::_store(const Json& reply, const std::string& origin) {
  _stop_worker();
  _hide_pairing();
  const std::optional<QString> password = ask_password(this);
  if (!password) {
    // The token is dropped here; pairing starts again from the beginning.
    refresh();
    return;
  }
  const Json device = json::member(reply, "device");
  Json payload = Json::object();
  payload["token"] = json::member(reply, "token");
  payload["base_url"] = origin;
  payload["device_id"] = json::member(device, "id");
  const Json name = json::member(device, "name");
  if (!name.is_null()) payload["name"] = name;
  payload["accept_remote_unlock"] = allow_unlock_box->isChecked();

  const Json answer = control::send_command("link_account", password->toStdString(), payload);
  if (json::member(answer, "ok") == Json(true)) {
    const Json token = json::member(json::member(answer, "data"), "reporter_token");
    std::optional<QString> save_error;
    if (token.is_string() && save_reporter_token) {
      try {
        save_reporter_token(token.get<std::string>());
      } catch (const std::exception& e) {
        save_error = QString::fromStdString(e.what());
      }
    }
    // The link stands either way; a token that could not be kept means the sampler's reports
    // will be refused, which the user must hear about rather than read "linked" alone.
    if (save_error) {
      show_failed(this, *save_error);
    } else {
      show_ok(this, tr_key("cloud_linked_ok"));
    }
  } else {
    show_failed(this, answer);
  }
  refresh();
}

void CloudTab::_failed(const QString& error) {
  _stop_worker();
  _hide_pairing();
  show_failed(this, tr_key("cloud_link_failed", {{"err", error.toStdString()}}));
  refresh();
}

void CloudTab::unlink() {
  const std::optional<QString> password = ask_password(this);
  if (!password) return;
  const Json answer = control::send_command("unlink_account", password->toStdString());
  if (json::member(answer, "ok") == Json(true)) {
    if (clear_reporter_token) clear_reporter_token();
    show_ok(this, tr_key("cloud_unlinked"));
  } else {
    show_failed(this, answer);
  }
  refresh();
}

}  // namespace hw::gui
