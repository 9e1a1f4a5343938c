#pragma once
// One tray per user and installation. The first tray listens on a local server named by the
// instance key; a later launch connects, says "show" and ends, and the first tray brings its
// window forward. On Windows a named mutex is the lock, because named pipes let several servers
// listen under one name.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "gui/app/single_instance_native.h"

class QLocalServer;

namespace hw::gui {

inline constexpr const char* INSTANCE_KEY_PREFIX = "hourwarden-gui-";
inline constexpr const char* SHOW_REQUEST = "show";
inline constexpr int INSTANCE_CONNECT_MS = 3000;
inline constexpr int INSTANCE_WRITE_MS = 1000;

// "hourwarden-gui-" and the first 16 lower-case hex digits of SHA-1("{login name}|{scope}"); the
// scope is the install directory unless given.
QString _instance_key(const std::optional<QString>& scope = std::nullopt);
// The same from an explicit login name (the part every launch by one account computes alike).
QString _instance_key_for(const QString& login, const QString& scope);

// What the claim needs from the platform. The real one comes from instance_hooks(); tests give
// the Windows branch a mutex of their own, since this machine has none.
struct InstanceHooks {
  bool windows = false;
  std::function<native::MutexClaim(const std::string& name)> take_mutex;
  // Hands the foreground right to the running tray (Windows only; failures are ignored).
  std::function<void()> hand_foreground;
};
InstanceHooks instance_hooks();

// (another instance is already running, the server this instance listens on or null). A true
// first element means: end now; the running tray has been asked to show its window. A null server
// with false means the tray starts unguarded (listening failed, already logged).
std::pair<bool, std::unique_ptr<QLocalServer>> claim_single_instance(const std::optional<QString>& scope = std::nullopt,
                                                                     const InstanceHooks& hooks = instance_hooks());

}  // namespace hw::gui
