#pragma once
// Helpers of the GUI tests: answering modal dialogs while their own event loop runs, and a real
// control server on a free loopback port that the tray's send_command reaches.
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/server.h"
#include "control/control_env.h"
#include "foundation/json_text.h"

namespace hw::test {

// What a modal looked like when it was answered.
struct SeenModal {
  QString object_name;
  QString title;
  QString text;  // a message box's text, or an input dialog's label
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers the modal dialogs that open while it lives, one handler per dialog, in order. A modal
// that finds no handler left is recorded as unexpected and rejected, so a test never hangs.
class ModalAnswerer {
 public:
  using Handler = std::function<void(QWidget*)>;
  ModalAnswerer();
  ~ModalAnswerer();
  ModalAnswerer& then(Handler h);

  std::vector<SeenModal> seen;        // answered dialogs, in order
  std::vector<SeenModal> unexpected;  // dialogs nobody expected
  size_t pending() const { return handlers_.size(); }

 private:
  void poll();
  std::deque<Handler> handlers_;
  QPointer<QWidget> last_;
  std::unique_ptr<QTimer> timer_;
};

// Handlers: type into a QInputDialog and accept; reject any dialog; press a message box button.
ModalAnswerer::Handler type_and_accept(const QString& text);
ModalAnswerer::Handler reject_dialog();
ModalAnswerer::Handler press(QMessageBox::StandardButton button);

// Runs the event loop until `done` is true or `ms` passed; returns done().
bool wait_until(const std::function<bool()>& done, int ms = 5000);

// A temporary install with a running ControlServer whose port the tray's constants name.
class GuiServerTest : public InstallTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Direct requests, to set up or inspect the service's state.
  hw::json::Json send(const std::string& action, const std::string& password = "",
                      hw::json::Json payload = hw::json::Json::object());
  void set_password(const std::string& pw);
  // The install's config.json as written ({} when missing).
  hw::json::Json config_file() const;
  void write_config_file(const hw::json::Json& cfg) const;
  // Stops the server: requests then meet a closed port.
  void stop_server();

  std::unique_ptr<control::ControlServer> server_;
  std::atomic<int> reloads_{0};
};

}  // namespace hw::test
