#include "gui/app/desktop_notice.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "gui/widgets/text.h"

namespace hw::gui {

namespace {

// How long the Notify call may block the GUI thread: a service that has not answered by then is
// treated as absent, and the balloon takes over.
constexpr int CALL_TIMEOUT_MS = 3000;

}  // namespace

bool send_desktop_notification(const QDBusConnection& bus, const QString& title, const QString& body, int timeout_ms) {
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(NOTIFY_SERVICE), QString::fromLatin1(NOTIFY_PATH),
                                                     QString::fromLatin1(NOTIFY_SERVICE), QStringLiteral("Notify"));
  QVariantMap hints;
  // Critical: these announce a shutdown or a suspend, and must not expire unseen in a corner.
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(2)));
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("hourwarden"));
  call << tr_key("window_title") << 0u << QStringLiteral("dialog-warning") << title << body << QStringList() << hints
       << timeout_ms;
  const QDBusMessage reply = bus.call(call, QDBus::Block, CALL_TIMEOUT_MS);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

Deliver desktop_delivery(QSystemTrayIcon* icon, std::function<QDBusConnection()> bus) {
  return [icon, bus = std::move(bus)](const QString& title, const QString& body) {
    constexpr int SHOW_MS = 10000;
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    const QDBusConnection connection = bus ? bus() : QDBusConnection::sessionBus();
    if (send_desktop_notification(connection, title, body, SHOW_MS)) return true;
#else
    (void)bus;
#endif
    // Elsewhere Qt hands the balloon to the platform's own notification centre.
    if (icon && icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
      icon->showMessage(title, body, QSystemTrayIcon::Warning, SHOW_MS);
      return true;
    }
    return false;
  };
}

}  // namespace hw::gui
