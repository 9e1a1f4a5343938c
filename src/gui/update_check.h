#pragma once
// The update check behind the Settings tab's last button: reads "version.json" from the product's
// download origin, compares the version published for this platform with the running one, and on
// request opens the release page in the browser. It never downloads or runs anything: the new
// version comes through the platform's own verified channel, which the release page leads to.
//
// The request is asynchronous: the GUI thread goes on serving events while it runs, and the whole
// exchange is cut off after the time-out, so a hanging origin costs the user a warning, never a
// frozen window.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json_text.h"
#include "foundation/platform.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QWidget;

namespace hw::gui {

using Json = hw::json::Json;

inline constexpr const char* VERSION_DOC = "version.json";
inline constexpr int UPDATE_CHECK_TIMEOUT_MS = 10000;

// "{base}/version.json", with one slash between the two whatever the base ends with.
std::string version_doc_url(std::string_view base_url);

// The latest version a version document publishes for `platform` ("windows", "macos", else
// "linux"), falling back to "version" when that member is absent or empty; trimmed. Nothing when
// the document is not an object or no usable text remains.
std::optional<std::string> latest_for(const Json& doc, Platform platform);

// Whether `latest` is a newer version than `current`, compared as dotted numbers (1.10 > 1.9).
bool is_newer(std::string_view latest, std::string_view current);

// The latest-release page of an owner/name repository on GitHub.
std::string release_page_url(std::string_view repo);

struct UpdateCheckOptions {
  std::string base_url;         // where version.json lives (R2_BASE_URL)
  std::string repo;             // owner/name of the release repository (GITHUB_REPO)
  std::string current_version;  // APP_VERSION
  Platform platform = current_platform();
  int timeout_ms = UPDATE_CHECK_TIMEOUT_MS;
};

// The options of this process: the configured origin and repository, the running version.
UpdateCheckOptions default_update_options();

// One run of the check. It lives as a child of the widget that parents its message boxes, so
// closing that widget also aborts a pending request. It deletes itself once its last box is closed
// and emits `finished` just before.
class UpdateCheck : public QObject {
  Q_OBJECT
 public:
  UpdateCheck(QWidget* parent, UpdateCheckOptions options);
  ~UpdateCheck() override;

  // Sends the request and returns at once.
  void start();

 signals:
  void finished();

 private:
  void on_reply();
  void on_deadline();
  void conclude(std::optional<std::string> latest);
  void show_network_error();

  QPointer<QWidget> parent_;
  UpdateCheckOptions options_;
  QNetworkAccessManager* net_ = nullptr;
  QNetworkReply* reply_ = nullptr;
  QTimer* deadline_ = nullptr;
  bool done_ = false;
};

// Starts the check with `parent` as the parent of its boxes; returns at once with the running
// check (which deletes itself when done).
UpdateCheck* start_update_check(QWidget* parent, const UpdateCheckOptions& options);
UpdateCheck* start_update_check(QWidget* parent);
void run_update_check(QWidget* parent);

// How the release page is opened. The default asks the desktop for the user's web browser; tests
// put a recorder here so that no browser is ever started. Returns whether the page was opened.
using UrlOpener = std::function<bool(const QUrl&)>;
void _set_url_opener(UrlOpener opener);  // an empty function restores the default

}  // namespace hw::gui
