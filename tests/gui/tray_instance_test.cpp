// The single-instance guard and its pid file, with real local sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUuid>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/paths.h"
#include "gui/app/pid_file.h"
#include "gui/app/single_instance.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::gui {
namespace {

namespace fs = std::filesystem;

// A scope of its own per test, so that no two tests (nor a developer's real tray) share a key.
QString fresh_scope() { return "/tmp/scope-" + QUuid::createUuid().toString(QUuid::Id128); }

bool pump_until(const std::function<bool()>& done, int ms = 3000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(TrayInstanceKey, NamesTheUserAndTheInstallation) {
  // The key is the documented digest, so that every build of the tray computes the same one.
  QByteArray want = QCryptographicHash::hash("alice|/opt/hourwarden", QCryptographicHash::Sha1).toHex().left(16);
  EXPECT_EQ(_instance_key_for("alice", "/opt/hourwarden"), "hourwarden-gui-" + QString::fromLatin1(want));
  EXPECT_EQ(_instance_key_for("alice", "/opt/hourwarden"), "hourwarden-gui-" + QString::fromLatin1(want));
  struct Case {
    const char* login;
    const char* scope;
  } others[] = {{"bob", "/opt/hourwarden"}, {"alice", "/home/alice/hourwarden"}, {"alice|", "opt/hourwarden"}};
  for (auto c : others) EXPECT_NE(_instance_key_for(c.login, c.scope), _instance_key_for("alice", "/opt/hourwarden"));
  // The install directory is the default scope.
  EXPECT_EQ(_instance_key(), _instance_key(QString::fromStdString(paths::get_base_dir().string())));
  EXPECT_EQ(_instance_key().size(), 31);
}

TEST(TraySingleInstance, ASecondClaimAsksTheFirstToShowAndEnds) {
  QString scope = fresh_scope();
  auto [running, server] = claim_single_instance(scope);
  ASSERT_FALSE(running);
  ASSERT_TRUE(server);
  QByteArray received;
  int connections = 0;
  QObject::connect(server.get(), &QLocalServer::newConnection, [&, s = server.get()] {
    ++connections;
    QLocalSocket* c = s->nextPendingConnection();
    QObject::connect(c, &QLocalSocket::readyRead, [&, c] { received += c->readAll(); });
  });

  auto [second_running, second_server] = claim_single_instance(scope);
  EXPECT_TRUE(second_running);
  EXPECT_FALSE(second_server);
  EXPECT_TRUE(pump_until([&] { return received == "show"; })) << received.toStdString();
  EXPECT_EQ(connections, 1);

  // The other installation of the same user is a tray of its own.
  auto [other_running, other_server] = claim_single_instance(fresh_scope());
  EXPECT_FALSE(other_running);
  EXPECT_TRUE(other_server);
}

// The socket file a crashed tray leaves behind: bound once, nobody listening any more.
void leave_stale_socket(const QString& key) {
  std::string path = (QDir::tempPath() + "/" + key).toStdString();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));
}

TEST(TraySingleInstance, AStaleSocketFileDoesNotBlockTheNextStart) {
  QString scope = fresh_scope();
  leave_stale_socket(_instance_key(scope));
  test::LogCapture log;
  auto [running, server] = claim_single_instance(scope);
  EXPECT_FALSE(running);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->isListening());
  EXPECT_TRUE(log.lines().empty());
  // And it answers the next launch.
  EXPECT_TRUE(claim_single_instance(scope).first);
}

TEST(TraySingleInstance, AFailedListenStartsUnguardedWithALogLine) {
  test::LogCapture log;
  // A key longer than a socket path may be: the listen fails, the claim still lets the tray start.
  QString scope = fresh_scope();
  QString key = _instance_key(scope);
  // Occupy the name with a plain file that is not a socket: connecting fails, and so does listening.
  fs::path path = (QDir::tempPath() + "/" + key).toStdString();
  fs::create_directories(path);
  auto [running, server] = claim_single_instance(scope);
  EXPECT_FALSE(running);
  EXPECT_FALSE(server);
  EXPECT_EQ(log.count_prefix("single-instance: listen failed ("), 1);
  EXPECT_EQ(log.count_text("); the tray will not answer a second launch"), 1);
  fs::remove_all(path);
}

// The Windows branch with a mutex of the test's own (this machine has no Windows mutex).
TEST(TraySingleInstance, WindowsBranchFollowsTheMutex) {
  struct Case {
    const char* name;
    native::MutexClaim claim;
    bool running;
    const char* log_line;  // "" for none
  } cases[] = {
      {"owner", {native::MutexOutcome::Owner, 0, ""}, false, ""},
      {"held by a tray still starting", {native::MutexOutcome::AlreadyExists, 183, ""}, true, ""},
      {"no handle", {native::MutexOutcome::NoHandle, 5, ""}, false,
       "single-instance: CreateMutexW failed (error 5); starting anyway"},
      {"machinery failed", {native::MutexOutcome::Unavailable, 0, "no kernel32"}, false,
       "single-instance: mutex unavailable (no kernel32); starting anyway"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    QString scope = fresh_scope();
    std::string asked;
    int handed = 0;
    InstanceHooks hooks{true, [&](const std::string& name) {
                          asked = name;
                          return c.claim;
                        },
                        [&] { ++handed; }};
    auto [running, server] = claim_single_instance(scope, hooks);
    EXPECT_EQ(running, c.running) << c.name;
    EXPECT_EQ(static_cast<bool>(server), !c.running) << c.name;
    EXPECT_EQ(asked, "Local\\" + _instance_key(scope).toStdString()) << c.name;
    // Nobody listens yet: nothing is shown and no foreground right handed over.
    EXPECT_EQ(handed, 0) << c.name;
    if (*c.log_line) EXPECT_EQ(log.count(c.log_line), 1) << c.name;
    else EXPECT_TRUE(log.lines().empty()) << c.name;
  }

  // With a tray listening, the probe finds it: the mutex is not even asked for, the foreground is
  // handed over and "show" is said.
  QString scope = fresh_scope();
  auto first = claim_single_instance(scope);
  ASSERT_TRUE(first.second);
  QByteArray received;
  QObject::connect(first.second.get(), &QLocalServer::newConnection, [&, s = first.second.get()] {
    while (QLocalSocket* c = s->nextPendingConnection())
      QObject::connect(c, &QLocalSocket::readyRead, [&, c] { received += c->readAll(); });
  });
  int asked = 0, handed = 0;
  InstanceHooks hooks{true, [&](const std::string&) {
                        ++asked;
                        return native::MutexClaim{};
                      },
                      [&] { ++handed; }};
  EXPECT_TRUE(claim_single_instance(scope, hooks).first);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(handed, 1);
  EXPECT_TRUE(pump_until([&] { return received.contains("show"); }));
}

TEST(TrayPidFile, HoldsTheProcessIdAndGoesAway) {
  _write_pid_file();
  fs::path p = _pid_file_path();
  EXPECT_EQ(p.filename(), "gui.pid");
  EXPECT_EQ(p.parent_path(), paths::get_user_data_dir());
  std::string text;
  {
    std::ifstream f(p);
    std::getline(f, text, '\0');
  }
  EXPECT_EQ(text, std::to_string(::getpid()));  // decimal, no line end
  EXPECT_EQ(_read_pid_file(), ::getpid());
  _remove_pid_file();
  EXPECT_FALSE(fs::exists(p));
  _remove_pid_file();  // a missing file is no error
  EXPECT_EQ(_read_pid_file(), std::nullopt);

  struct Case {
    const char* text;
    std::optional<long long> pid;
  } cases[] = {{" 4242\r\n", 4242}, {"4242", 4242}, {"", std::nullopt}, {"42x", std::nullopt},
               {"-7", std::nullopt}, {"0", std::nullopt}, {"99999999999999999999999", std::nullopt}};
  for (auto c : cases) {
    std::ofstream(p, std::ios::binary) << c.text;
    EXPECT_EQ(_read_pid_file(), c.pid) << c.text;
  }
  _remove_pid_file();
}

}  // namespace
}  // namespace hw::gui
