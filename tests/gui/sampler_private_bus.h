#pragma once
// A private session bus (its own dbus-daemon, ended by its PID) on which a test or a benchmark
// answers as the shell extension and the idle monitor.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace hw::test {

class FakeBusObject : public QDBusVirtualObject {
 public:
  using Answer = std::function<QVariantList()>;
  FakeBusObject(QString interface, QString method) : interface_(std::move(interface)), method_(std::move(method)) {}
  void set(std::optional<Answer> a) {
    std::lock_guard lock(m_);
    answer_ = std::move(a);
  }
  int calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    std::optional<Answer> a;
    {
      std::lock_guard lock(m_);
      ++calls_;
      a = answer_;
    }
    if (m.interface() != interface_ || m.member() != method_ || !m.arguments().isEmpty())
      c.send(m.createErrorReply(QDBusError::UnknownMethod, "unexpected call " + m.interface() + "." + m.member()));
    else if (!a)
      c.send(m.createErrorReply(QDBusError::Failed, "extension error"));
    else
      c.send(m.createReply((*a)()));
    return true;
  }

 private:
  QString interface_, method_;
  mutable std::mutex m_;
  std::optional<Answer> answer_;
  int calls_ = 0;
};

class PrivateBus {
 public:
  // `config`: a bus configuration file; the system's session configuration when empty.
  explicit PrivateBus(const QString& config = QString()) {
    daemon_.setProgram("dbus-daemon");
    daemon_.setArguments({"--config-file=" + (config.isEmpty() ? QStringLiteral("/usr/share/dbus-1/session.conf") : config),
                          "--nofork", "--print-address=1"});
    daemon_.start();
    if (!daemon_.waitForStarted(10000)) return;
    QElapsedTimer t;
    t.start();
    while (!daemon_.canReadLine() && t.elapsed() < 10000) daemon_.waitForReadyRead(200);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    if (daemon_.state() != QProcess::NotRunning) {
      daemon_.kill();  // the daemon this object started, by its PID
      daemon_.waitForFinished(5000);
    }
  }
  bool ok() const { return !address_.isEmpty(); }
  const QString& address() const { return address_; }
  QDBusConnection connect(const QString& name) {
    names_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QProcess daemon_;
  QString address_;
  std::vector<QString> names_;
};

}  // namespace hw::test
