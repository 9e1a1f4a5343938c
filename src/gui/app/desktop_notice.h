#pragma once
// How the tray's warnings reach the user: as a desktop notification first (the freedesktop
// Notifications service on the session bus, which GNOME, KDE, Xfce and the light notification
// daemons all answer, with or without a system tray), and as a tray balloon only when no
// notification service answers. A warning counts as delivered only when one of them took it.
#include <QDBusConnection>
#include <QString>

#include <functional>

class QSystemTrayIcon;

namespace hw::gui {

// Takes a warning (title, body); true once it was handed to something that shows it.
using Deliver = std::function<bool(const QString& title, const QString& body)>;

inline constexpr const char* NOTIFY_SERVICE = "org.freedesktop.Notifications";
inline constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";

// One Notify call on `bus`, critical urgency, shown for `timeout_ms`; true when the service
// answered with a notification id.
bool send_desktop_notification(const QDBusConnection& bus, const QString& title, const QString& body, int timeout_ms);

// The tray's delivery: a notification on `bus` (the session bus when not given; none on systems
// without D-Bus), else the balloon of `icon` while it is shown in a system tray.
Deliver desktop_delivery(QSystemTrayIcon* icon, std::function<QDBusConnection()> bus = {});

}  // namespace hw::gui
