#include "gui_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <cstdlib>

#include "control/client.h"
#include "foundation/config.h"

namespace hw::test {

namespace {

SeenModal describe(QWidget* w) {
  SeenModal s;
  s.object_name = w->objectName();
  s.title = w->windowTitle();
  if (auto* box = qobject_cast<QMessageBox*>(w)) {
    s.text = box->text();
    s.icon = box->icon();
  } else if (auto* input = qobject_cast<QInputDialog*>(w)) {
    s.text = input->labelText();
  }
  return s;
}

}  // namespace

ModalAnswerer::ModalAnswerer() : timer_(std::make_unique<QTimer>()) {
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { poll(); });
  timer_->start(10);
}

ModalAnswerer::~ModalAnswerer() { timer_->stop(); }

ModalAnswerer& ModalAnswerer::then(Handler h) {
  handlers_.push_back(std::move(h));
  return *this;
}

void ModalAnswerer::poll() {
  QWidget* w = QApplication::activeModalWidget();
  if (!w || !w->isVisible() || w == last_.data()) return;
  last_ = w;
  if (handlers_.empty()) {
    unexpected.push_back(describe(w));
    if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    return;
  }
  seen.push_back(describe(w));
  Handler h = std::move(handlers_.front());
  handlers_.pop_front();
  h(w);
}

// A handler that meets another dialog than it expects fails the test and closes that dialog, so
// that a missing or surplus step never leaves the test waiting on an open prompt.
namespace {
void fail_and_close(QWidget* w, const char* expected) {
  ADD_FAILURE() << "expected " << expected << ", got " << w->metaObject()->className() << " \""
                << w->windowTitle().toStdString() << "\"";
  if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
}
}  // namespace

ModalAnswerer::Handler type_and_accept(const QString& text) {
  return [text](QWidget* w) {
    auto* input = qobject_cast<QInputDialog*>(w);
    if (!input) return fail_and_close(w, "an input dialog");
    input->setTextValue(text);
    input->accept();
  };
}

ModalAnswerer::Handler reject_dialog() {
  return [](QWidget* w) {
    auto* d = qobject_cast<QDialog*>(w);
    ASSERT_NE(d, nullptr);
    d->reject();
  };
}

ModalAnswerer::Handler press(QMessageBox::StandardButton button) {
  return [button](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box || !box->button(button)) return fail_and_close(w, "a message box with that button");
    box->button(button)->click();
  };
}

bool wait_until(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

void GuiServerTest::SetUp() {
  InstallTest::SetUp();
  control::ControlServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  server_ = std::make_unique<control::ControlServer>([this] { ++reloads_; }, [](const std::string&) {}, o);
  server_->start();
  ASSERT_TRUE(server_->running());
  // The widgets call send_command without a port: point the process's constants at this server.
  ::setenv("HOURWARDEN_CONTROL_PORT", std::to_string(server_->port()).c_str(), 1);
  config::init_constants();
}

void GuiServerTest::TearDown() {
  stop_server();
  InstallTest::TearDown();
}

void GuiServerTest::stop_server() { server_.reset(); }

hw::json::Json GuiServerTest::send(const std::string& action, const std::string& password,
                                   hw::json::Json payload) {
  return control::send_command(action, password, payload, 15.0, server_->port());
}

void GuiServerTest::set_password(const std::string& pw) {
  hw::json::Json r = send("set_password", "", {{"new_password", pw}});
  ASSERT_EQ(r, (hw::json::Json{{"ok", true}}));
}

hw::json::Json GuiServerTest::config_file() const { return config::read_raw(config::config_path()); }

void GuiServerTest::write_config_file(const hw::json::Json& cfg) const { config::write_config(cfg); }

}  // namespace hw::test
