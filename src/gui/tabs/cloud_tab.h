#pragma once
// The Cloud tab: links this computer to a Hourwarden Cloud account and unlinks it. The server is
// the owner's own, so the tab asks for its address (and remembers the last one). The tray only runs the
// browser pairing; the bearer token it yields goes straight to the service with link_account,
// behind the control password, and is never kept here. The only secret the tray keeps is the
// reporter token the service hands back, for the sampler's reports.
//
// Pairing starts on the GUI thread; the poll that waits for the owner's approval runs on a thread
// of its own, so the window stays usable for the minutes that may take.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json_text.h"
#include "gui/widgets/service_state.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace hw::gui {

using Json = hw::json::Json;

// "windows" when the system's name contains "Windows", "darwin" when it contains "Darwin",
// "linux" otherwise. The default is the system this build runs on.
std::string _agent_platform(std::string_view system_name);
std::string _agent_platform();

// The computer's host name, or "PC" when it has none.
std::string _pairing_host_name();

// The server address the tab starts with: HOURWARDEN_CLOUD_BASE_URL when set, else the last one a
// pairing started with (kept in the tray's settings), else "".
QString _initial_server_address();
// Keeps `origin` as the last address used.
void _remember_server_address(const QString& origin);

// Polls the pairing until the owner approves it, it fails, it is cancelled or the wait ends. The
// poll runs on a detached-or-joined std::thread that never keeps the process alive; the signals
// are emitted from that thread and reach receivers on the GUI thread through their event queue.
class _PairingWorker : public QObject {
  Q_OBJECT
 public:
  // One poll: none while approval is pending, the approved reply, or a throw for any failure.
  using Poll = std::function<std::optional<Json>(const std::string& device_code, const std::string& base_url)>;

  struct Timing {
    std::chrono::milliseconds interval{std::chrono::seconds(5)};   // between two polls
    std::chrono::milliseconds deadline{std::chrono::seconds(900)};  // no poll starts after this
  };

  _PairingWorker(std::string device_code, std::string base_url, QObject* parent = nullptr);
  _PairingWorker(std::string device_code, std::string base_url, Poll poll, Timing timing,
                 QObject* parent = nullptr);
  // Cancels; waits for the thread only when it is between polls (then it ends at once), else
  // leaves it to finish its request alone. No signal is emitted after this starts.
  ~_PairingWorker() override;

  // Starts the poll loop; a second call does nothing.
  void start();
  // Ends the loop at its next wait (a wait in progress ends now); no signal follows.
  void cancel();
  // Whether the loop is still running (false before start and once it ended for any reason).
  bool active() const;

  const std::string& device_code() const { return device_code_; }
  const std::string& base_url() const { return base_url_; }

 signals:
  // The approved reply: {token, device: {id, name}}.
  void finished(const hw::json::Json& reply);
  // A poll failed with anything but "still pending".
  void failed(const QString& error);
  // The wait ended without an approval (not emitted after cancel()).
  void expired();

 private:
  struct Shared;
  static void _run(std::shared_ptr<Shared> shared, std::string device_code, std::string base_url, Poll poll,
                   Timing timing);

  std::string device_code_;
  std::string base_url_;
  Poll poll_;
  Timing timing_;
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

class CloudTab : public QWidget {
  Q_OBJECT
 public:
  // Builds the widgets and refreshes them from the service's status.
  explicit CloudTab(QWidget* parent = nullptr);
  // Cancels a running pairing; its thread is never waited on for longer than a poll's pause.
  ~CloudTab() override;

  // Linked or not, with the stored origin and remote-unlock choice, from the service's status; a
  // service that does not answer, or is starting, is said so instead.
  void refresh();
  // Shows whether the service answers; greys out what needs it.
  void set_service_state(ServiceState state);
  // Drops the pairing in progress (the Cancel button, or the wait that ran out): the code goes,
  // Link is offered again.
  void cancel_pairing();
  // Starts a pairing against the server field's origin; an empty field is refused with a message
  // and nothing is sent. An address the pairing started with is remembered for the next tab.
  void link();
  // Asks the password and unlinks.
  void unlink();
  // The approved pairing of `origin`: password, link_account, the reporter token.
  void _store(const Json& reply, const std::string& origin);
  // A failed poll.
  void _failed(const QString& error);

  // The pairing in progress, or null.
  _PairingWorker* worker() const { return worker_.get(); }

  // Seams. The defaults are the real calls: the cloud client, the desktop's browser and the
  // sampler's token file.
  std::function<Json(const std::string& name, const std::string& platform,
                     const std::optional<std::string>& agent_version, const std::string& base_url)>
      start_pairing_fn;
  _PairingWorker::Poll poll_fn;
  _PairingWorker::Timing poll_timing;
  std::function<void(const QUrl&)> open_url;
  std::function<void(const std::string& token)> save_reporter_token;
  std::function<void()> clear_reporter_token;

  ServiceNotice* notice;       // "serviceNotice"
  QLabel* status_label;        // "cloudStatus"
  QLabel* desc_label;          // "cloudDesc"
  QLabel* code_label;          // "cloudCode"
  QLabel* hint_label;          // "cloudHint"
  QLineEdit* server_edit;      // "cloudServer"
  QCheckBox* allow_unlock_box; // "cloudAllowUnlock", the box of allow_unlock_row
  QWidget* allow_unlock_row;   // "cloudAllowUnlockRow": the box and its wrapping sentence
  QLabel* shares_label;        // "cloudShares"
  QPushButton* link_button;    // "cloudLinkButton"
  QPushButton* unlink_button;  // "cloudUnlinkButton"
  QPushButton* cancel_button;  // "cloudCancelButton": shown while a code waits for approval

 private:
  void _stop_worker();
  void _hide_pairing();
  void _apply_state(ServiceState state, bool linked);

  bool linked_ = false;

  std::unique_ptr<_PairingWorker> worker_;
  // Bumped whenever a worker is dropped, so that a signal it queued before is ignored.
  unsigned long long generation_ = 0;
};

}  // namespace hw::gui
