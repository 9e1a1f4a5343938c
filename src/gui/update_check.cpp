#include "gui/update_check.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QWidget>

#include <utility>

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "gui/widgets/message_boxes.h"
#include "gui/widgets/text.h"
#include "history/status.h"

namespace hw::gui {

namespace {

UrlOpener& url_opener() {
  static UrlOpener opener;
  return opener;
}

bool open_url(const QUrl& url) {
  if (const UrlOpener& o = url_opener()) return o(url);
  return QDesktopServices::openUrl(url);
}

const char* platform_member(Platform p) {
  switch (p) {
    case Platform::Windows:
      return "windows";
    case Platform::Darwin:
      return "macos";
    case Platform::Linux:
      break;
  }
  return "linux";
}

// The member as a non-empty text, or nothing (absent, empty, or not a text at all).
std::optional<std::string> text_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string version_doc_url(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + VERSION_DOC;
}

std::optional<std::string> latest_for(const Json& doc, Platform platform) {
  if (!doc.is_object()) return std::nullopt;
  std::optional<std::string> v = text_member(doc, platform_member(platform));
  if (!v) v = text_member(doc, "version");
  if (!v) return std::nullopt;
  std::string trimmed = text::trim(*v);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool is_newer(std::string_view latest, std::string_view current) {
  return history::_version_tuple(latest) > history::_version_tuple(current);
}

std::string release_page_url(std::string_view repo) {
  return "https://github.com/" + std::string(repo) + "/releases/latest";
}

UpdateCheckOptions default_update_options() {
  const auto& c = config::constants();
  UpdateCheckOptions o;
  o.base_url = c.R2_BASE_URL;
  o.repo = c.GITHUB_REPO;
  o.current_version = APP_VERSION;
  return o;
}

UpdateCheck::UpdateCheck(QWidget* parent, UpdateCheckOptions options)
    : QObject(parent), parent_(parent), options_(std::move(options)) {}

UpdateCheck::~UpdateCheck() {
  // A check torn down with its widget drops its request instead of answering into nothing.
  if (reply_) {
    reply_->disconnect(this);
    reply_->abort();
  }
}

void UpdateCheck::start() {
  net_ = new QNetworkAccessManager(this);
  QNetworkRequest req(QUrl(QString::fromStdString(version_doc_url(options_.base_url))));
  // The transfer time-out only bounds silence between bytes; the deadline below bounds the whole
  // exchange, so an origin that trickles bytes cannot keep the check alive either.
  req.setTransferTimeout(options_.timeout_ms);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  reply_ = net_->get(req);
  connect(reply_, &QNetworkReply::finished, this, &UpdateCheck::on_reply);
  deadline_ = new QTimer(this);
  deadline_->setSingleShot(true);
  connect(deadline_, &QTimer::timeout, this, &UpdateCheck::on_deadline);
  deadline_->start(options_.timeout_ms);
}

void UpdateCheck::on_deadline() {
  if (done_ || !reply_) return;
  reply_->disconnect(this);
  reply_->abort();
  reply_->deleteLater();
  reply_ = nullptr;
  conclude(std::nullopt);
}

void UpdateCheck::on_reply() {
  if (done_ || !reply_) return;
  QNetworkReply* r = std::exchange(reply_, nullptr);
  r->deleteLater();
  deadline_->stop();
  std::optional<std::string> latest;
  // Any transport failure or HTTP error status ends here; Qt reports both as an error.
  if (r->error() == QNetworkReply::NoError) {
    const QByteArray body = r->readAll();
    try {
      // The shared parser: it refuses a document nested past any real one.
      latest = latest_for(hw::json::parse(std::string_view(body.constData(), static_cast<size_t>(body.size()))),
                          options_.platform);
    } catch (const nlohmann::json::exception&) {
    }
  }
  conclude(std::move(latest));
}

void UpdateCheck::show_network_error() {
  message_box(parent_, QMessageBox::Warning, tr_key("btn_update"), tr_key("update_err_network"));
}

void UpdateCheck::conclude(std::optional<std::string> latest) {
  done_ = true;
  // The boxes below run their own event loops. Detached from its widget, this object cannot be
  // deleted from under them when the widget goes away meanwhile; it deletes itself afterwards.
  setParent(nullptr);
  if (!latest) {
    show_network_error();
  } else if (!is_newer(*latest, options_.current_version)) {
    message_box(parent_, QMessageBox::Information, tr_key("btn_update"),
                tr_key("update_latest", {{"version", options_.current_version}}));
  } else {
    const QString text = tr_key("update_available", {{"latest", *latest}, {"current", options_.current_version}});
    if (ask_yes_no(parent_, tr_key("btn_update"), text)) {
      const QUrl page(QString::fromStdString(release_page_url(options_.repo)));
      if (!open_url(page)) show_network_error();
    }
  }
  emit finished();
  deleteLater();
}

UpdateCheck* start_update_check(QWidget* parent, const UpdateCheckOptions& options) {
  auto* check = new UpdateCheck(parent, options);
  check->start();
  return check;
}

UpdateCheck* start_update_check(QWidget* parent) { return start_update_check(parent, default_update_options()); }

void run_update_check(QWidget* parent) { start_update_check(parent); }

void _set_url_opener(UrlOpener opener) { url_opener() = std::move(opener); }

}  // namespace hw::gui
