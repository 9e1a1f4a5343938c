#include "gui/app/single_instance.h"

#include <fmt/format.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "gui/app/pid_file.h"

namespace hw::gui {

namespace {

// Connects to the running tray; the socket is connected on success.
bool connect_to(QLocalSocket& socket, const QString& key) {
  socket.connectToServer(key);
  return socket.waitForConnected(INSTANCE_CONNECT_MS);
}

void say_show(QLocalSocket& socket) {
  socket.write(SHOW_REQUEST);
  socket.flush();
  socket.waitForBytesWritten(INSTANCE_WRITE_MS);
  socket.disconnectFromServer();
}

// Windows: the running tray may still be starting and not listening yet; then nothing happens.
void ask_running_instance_to_show(const QString& key, const InstanceHooks& hooks) {
  QLocalSocket socket;
  if (!connect_to(socket, key)) return;
  if (hooks.hand_foreground) hooks.hand_foreground();
  say_show(socket);
}

// Windows: true when another tray holds the lock (it has been asked to show by then).
bool windows_claim(const QString& key, const InstanceHooks& hooks) {
  {
    QLocalSocket probe;
    if (connect_to(probe, key)) {
      probe.abort();
      ask_running_instance_to_show(key, hooks);
      return true;
    }
  }
  std::string mutex_name = "Local\\" + key.toStdString();
  native::MutexClaim claim;
  try {
    claim = hooks.take_mutex ? hooks.take_mutex(mutex_name) : native::MutexClaim{};
  } catch (const std::exception& e) {
    claim = {native::MutexOutcome::Unavailable, 0, e.what()};
  }
  switch (claim.outcome) {
    case native::MutexOutcome::Owner:
      return false;
    case native::MutexOutcome::AlreadyExists:
      ask_running_instance_to_show(key, hooks);
      return true;
    case native::MutexOutcome::NoHandle:
      notify(fmt::format("single-instance: CreateMutexW failed (error {}); starting anyway", claim.error_code));
      return false;
    case native::MutexOutcome::Unavailable:
      notify(fmt::format("single-instance: mutex unavailable ({}); starting anyway", claim.error));
      return false;
  }
  return false;
}

// Elsewhere: true when a running tray of this account answered (and has been told to show).
bool posix_claim(const QString& key) {
  QLocalSocket socket;
  if (connect_to(socket, key)) {
    if (native::peer_is_same_account(socket.socketDescriptor())) {
      say_show(socket);
      return true;
    }
    // Someone else's socket under our name: not our tray. The listen below fails on it, and the
    // tray starts unguarded rather than not at all.
    socket.abort();
    return false;
  }
  // The socket file of a tray that ended without cleaning up would make the listen fail.
  QLocalServer::removeServer(key);
  return false;
}

}  // namespace

QString _instance_key_for(const QString& login, const QString& scope) {
  QByteArray digest = QCryptographicHash::hash((login + "|" + scope).toUtf8(), QCryptographicHash::Sha1);
  return QString::fromLatin1(INSTANCE_KEY_PREFIX) + QString::fromLatin1(digest.toHex().left(16));
}

QString _instance_key(const std::optional<QString>& scope) {
  QString s = scope ? *scope : QString::fromStdString(paths::get_base_dir().string());
  return _instance_key_for(QString::fromStdString(native::login_name()), s);
}

InstanceHooks instance_hooks() {
  InstanceHooks h;
  h.windows = current_platform() == Platform::Windows;
  h.take_mutex = native::take_instance_mutex;
  h.hand_foreground = [] {
    if (auto pid = _read_pid_file()) native::allow_set_foreground(*pid);
  };
  return h;
}

std::pair<bool, std::unique_ptr<QLocalServer>> claim_single_instance(const std::optional<QString>& scope,
                                                                     const InstanceHooks& hooks) {
  QString key = _instance_key(scope);
  bool running = hooks.windows ? windows_claim(key, hooks) : posix_claim(key);
  if (running) return {true, nullptr};

  auto server = std::make_unique<QLocalServer>();
  // Only this account may connect: a second launch is always the same user's.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(key)) {
    notify(fmt::format("single-instance: listen failed ({}); the tray will not answer a second launch",
                       server->errorString().toStdString()));
    return {false, nullptr};
  }
  return {false, std::move(server)};
}

}  // namespace hw::gui
