// scripts/install.sh and scripts/uninstall.sh, run for real with every target folder inside a
// temporary root and the fake-bin of the integration harness as the whole search path: systemctl
// is a recording fake that plays a machine with or without a running systemd, and nothing can
// reach the real service manager, power or resolver. The installed unit is checked by the real
// `systemd-analyze verify`, the desktop entries by `desktop-file-validate` where installed.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../redirect/process_util.h"
#include "foundation/process.h"
#include "support/free_port.h"
#include "support/install_fixture.h"
#include "support/temp_dir.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// What a fresh install writes: the program's own layout of {"ENFORCEMENT_STARTED": false}.
constexpr const char* kFreshConfig = "{\n  \"ENFORCEMENT_STARTED\": false\n}";

int free_port() { return free_loopback_port(); }

bool is_root() { return ::geteuid() == 0; }

// The machine as the scripts see it: an installation (the harness's fake-bin and temporary
// install directory, under .../opt/hourwarden/dist) and the system folders beside it.
struct Machine {
  Installation ins;
  fs::path root = ins.dir().parent_path().parent_path().parent_path();
  fs::path prefix = ins.dir();
  fs::path link = root / "usr" / "local" / "bin" / "hourwarden";
  fs::path unit_dir = root / "etc" / "systemd" / "system";
  fs::path unit = unit_dir / "hourwarden.service";
  fs::path wants = unit_dir / "multi-user.target.wants" / "hourwarden.service";
  fs::path autostart = root / "etc" / "xdg" / "autostart" / "hourwarden-tray.desktop";
  fs::path launcher = root / "usr" / "local" / "share" / "applications" / "hourwarden.desktop";
  fs::path systemd_runtime = root / "run" / "systemd" / "system";
  fs::path extensions = root / "usr" / "share" / "gnome-shell" / "extensions";
  fs::path extension = extensions / "focus@hourwarden.org";
  int control_port = free_port();

  Machine() {
    for (const char* tool : {"cmake", "install", "ln", "rmdir"}) ins.allow(tool);
  }

  // systemctl as on a booted machine (`is-system-running` says `state`; `is-active` says whether
  // the unit runs) or, with `booted` false, as in a container: no /run/systemd/system.
  void systemd(bool booted, const std::string& state, bool unit_active) {
    if (booted) fs::create_directories(systemd_runtime);
    else fs::remove_all(root / "run");
    ins.fake("systemctl", "case \"$1\" in\n"
                          "  is-system-running) echo " + state + "; [ " + state + " = running ];;\n"
                          "  is-active) exit " + std::string(unit_active ? "0" : "3") + ";;\n"
                          "  *) exit 0;;\n"
                          "esac");
  }

  proc::RunResult run_script(const std::string& name, std::map<std::string, std::string> extra = {}) const {
    auto env = ins.base_env();
    env["PREFIX"] = prefix.string();
    env["LINK"] = link.string();
    env["SYSTEMD_UNIT_DIR"] = unit_dir.string();
    env["AUTOSTART_DIR"] = autostart.parent_path().string();
    env["APPLICATIONS_DIR"] = launcher.parent_path().string();
    env["HW_SYSTEMD_RUNTIME_DIR"] = systemd_runtime.string();
    env["GNOME_EXTENSIONS_DIR"] = extensions.string();
    env["HW_SKIP_BUILD"] = "1";
    env["HW_BUILD_DIR"] = HW_TEST_BUILD_DIR;
    env["HOURWARDEN_CONTROL_PORT"] = std::to_string(control_port);
    for (auto& [k, v] : extra) env[k] = v;
    proc::RunOptions o;
    o.env = env;
    o.timeout = std::chrono::seconds(180);
    return proc::system_runner().run({"/bin/bash", std::string(HW_TEST_SOURCE_ROOT) + "/scripts/" + name}, o);
  }

  std::vector<std::string> systemctl_calls() const {
    std::vector<std::string> out;
    for (const auto& c : ins.calls())
      if (c.rfind("systemctl ", 0) == 0) out.push_back(c);
    return out;
  }
};

std::string diagnose(const proc::RunResult& r) { return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err; }

TEST(InstallScript, OnABootedMachineInstallsEverythingAndStartsTheUnitWithAFreshConfig) {
  if (!is_root()) GTEST_SKIP() << "install.sh runs as root";
  Machine m;
  m.systemd(true, "degraded", false);  // a unit failed somewhere: systemd still runs services
  auto r = m.run_script("install.sh");
  ASSERT_EQ(r.exit_code, 0) << diagnose(r);

  EXPECT_TRUE(fs::is_regular_file(m.prefix / "hourwarden"));
  EXPECT_TRUE(fs::is_directory(m.prefix / "data"));
  ASSERT_TRUE(fs::is_symlink(m.link));
  EXPECT_EQ(fs::read_symlink(m.link), m.prefix / "hourwarden");
  EXPECT_EQ(read_text(m.prefix / "config.json"), kFreshConfig);
  EXPECT_EQ(fs::status(m.prefix / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Every installed file names the chosen install directory, none the packaged default.
  EXPECT_THAT(read_text(m.unit), HasSubstr("ExecStart=" + (m.prefix / "hourwarden").string() + " service\n"));
  EXPECT_THAT(read_text(m.autostart), HasSubstr("Exec=env HOURWARDEN_AUTOSTART=1 " + (m.prefix / "hourwarden").string() + " gui\n"));
  EXPECT_THAT(read_text(m.launcher), HasSubstr("Exec=" + (m.prefix / "hourwarden").string() + " gui\n"));
  for (const auto& f : {m.unit, m.autostart, m.launcher}) {
    std::string text = read_text(f);
    for (size_t at; (at = text.find(m.prefix.string())) != std::string::npos;) text.erase(at, m.prefix.string().size());
    EXPECT_THAT(text, Not(HasSubstr("/opt/hourwarden/dist"))) << f;
  }

  EXPECT_THAT(m.systemctl_calls(), ::testing::ElementsAre("systemctl is-system-running", "systemctl is-active --quiet hourwarden",
                                                          "systemctl daemon-reload", "systemctl enable --now hourwarden"));
  EXPECT_THAT(r.out, Not(HasSubstr("systemd is not running")));
  // The closing status comes from the installed program.
  EXPECT_THAT(r.out, HasSubstr("Installed into " + m.prefix.string()));
  EXPECT_THAT(r.out, HasSubstr("normal"));
}

TEST(InstallScript, AnUpdateStopsTheRunningServiceFirstAndKeepsTheUsersConfig) {
  if (!is_root()) GTEST_SKIP() << "install.sh runs as root";
  Machine m;
  m.systemd(true, "running", false);
  ASSERT_EQ(m.run_script("install.sh").exit_code, 0);

  const std::string mine = "{\n    \"ENFORCEMENT_STARTED\": true,\n    \"mode\": \"fullscreen\"\n}";
  write_text(m.prefix / "config.json", mine);
  m.systemd(true, "running", true);
  const auto before = static_cast<long>(m.ins.calls().size());
  auto r = m.run_script("install.sh");
  ASSERT_EQ(r.exit_code, 0) << diagnose(r);

  EXPECT_EQ(read_text(m.prefix / "config.json"), mine);
  const auto all = m.ins.calls();
  std::vector<std::string> update(all.begin() + before, all.end());
  auto stop = std::find(update.begin(), update.end(), "systemctl stop hourwarden");
  auto start = std::find(update.begin(), update.end(), "systemctl enable --now hourwarden");
  ASSERT_NE(stop, update.end()) << ::testing::PrintToString(update);
  ASSERT_NE(start, update.end()) << ::testing::PrintToString(update);
  EXPECT_LT(stop, start);
}

// Two container shapes: no /run/systemd/system at all, and the folder present but systemd offline.
TEST(InstallScript, WithoutARunningSystemdSaysSoPrintsTheForegroundCommandAndStartsNothing) {
  if (!is_root()) GTEST_SKIP() << "install.sh runs as root";
  for (bool booted : {false, true}) {
    SCOPED_TRACE(booted ? "systemd offline" : "no /run/systemd/system");
    Machine m;
    m.systemd(booted, "offline", false);
    auto r = m.run_script("install.sh");
    ASSERT_EQ(r.exit_code, 0) << diagnose(r);

    EXPECT_THAT(r.out, HasSubstr("systemd is not running on this machine"));
    EXPECT_THAT(r.out, HasSubstr("    sudo hourwarden service\n"));
    // Installed and enabled for a later boot, as `systemctl enable` would have left it.
    ASSERT_TRUE(fs::is_symlink(m.wants));
    EXPECT_EQ(fs::read_symlink(m.wants), m.unit);
    EXPECT_TRUE(fs::is_regular_file(m.unit));
    EXPECT_EQ(read_text(m.prefix / "config.json"), kFreshConfig);
    // Printed, not run: nothing asked systemctl to do anything, and no service started (its first
    // act would be `shutdown -c`).
    EXPECT_THAT(m.systemctl_calls(), ::testing::Each("systemctl is-system-running"));
    for (const auto& c : m.ins.calls()) EXPECT_THAT(c, Not(::testing::StartsWith("shutdown"))) << c;
  }
}

TEST(InstallScript, AConfigAdoptedFromTheFormerInstallIsKeptRatherThanShadowed) {
  if (!is_root()) GTEST_SKIP() << "install.sh runs as root";
  Machine m;
  m.systemd(false, "offline", false);
  fs::path legacy = m.root / "opt" / "tavisk" / "dist";
  fs::create_directories(legacy);
  const std::string old_rules = "{\"weekday\": {\"DAILY_LIMIT_HOURS\": 2}, \"ENFORCEMENT_STARTED\": true}";
  write_text(legacy / "config.json", old_rules);

  auto r = m.run_script("install.sh");
  ASSERT_EQ(r.exit_code, 0) << diagnose(r);
  EXPECT_EQ(read_text(m.prefix / "config.json"), old_rules);
}

TEST(InstallScript, RefusesAnInstallDirectoryThatCannotGoIntoTheUnitSafely) {
  if (!is_root()) GTEST_SKIP() << "install.sh runs as root";
  Machine m;
  m.systemd(false, "offline", false);
  for (const std::string bad : {"relative/dist", "/opt/hour warden", "/opt/x#y", "/opt/$(id)"}) {
    auto r = m.run_script("install.sh", {{"PREFIX", bad}});
    EXPECT_EQ(r.exit_code, 1) << bad << "\n" << diagnose(r);
    EXPECT_THAT(r.err, HasSubstr("PREFIX")) << bad;
  }
  EXPECT_FALSE(fs::exists(m.unit));
}

TEST(InstalledFiles, PassTheirValidators) {
  if (!is_root()) GTEST_SKIP() << "install.sh runs as root";
  Machine m;
  m.systemd(false, "offline", false);
  ASSERT_EQ(m.run_script("install.sh").exit_code, 0);

  bool checked = false;
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    checked = true;
    // systemd-analyze reports a directive it cannot parse as a warning with exit status 0, so its
    // messages about our file count as failures. The broken copy shows that the check sees them.
    fs::path broken = m.root / "broken" / "hourwarden.service";
    fs::create_directories(broken.parent_path());
    std::string text = read_text(m.unit);
    text.replace(text.find("KillMode=control-group"), 22, "KillMode=bogus");
    write_text(broken, text);
    for (const auto& [unit, clean] : std::vector<std::pair<fs::path, bool>>{{m.unit, true}, {broken, false}}) {
      auto v = proc::system_runner().run({"/usr/bin/systemd-analyze", "verify", unit.string()},
                                         proc::with_timeout(std::chrono::seconds(60)));
      std::string messages = v.out + v.err;
      bool quiet = v.exit_code == 0 && messages.find(unit.filename().string()) == std::string::npos &&
                   messages.find(unit.string()) == std::string::npos;
      EXPECT_EQ(quiet, clean) << unit << "\n" << messages;
    }
  }
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    checked = true;
    for (const auto& f : {m.autostart, m.launcher}) {
      auto v = proc::system_runner().run({"/usr/bin/desktop-file-validate", f.string()},
                                         proc::with_timeout(std::chrono::seconds(60)));
      EXPECT_EQ(v.exit_code, 0) << f << "\n" << v.out << v.err;
      EXPECT_THAT(v.out + v.err, Not(HasSubstr("error"))) << f;
    }
  }
  if (!checked) GTEST_SKIP() << "neither systemd-analyze nor desktop-file-validate is installed";
}

// The packaged file set of the GNOME Shell extension for one format: file name -> content.
std::map<std::string, std::string> extension_set(const std::string& set) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(fs::path(HW_TEST_SOURCE_ROOT) / "packaging" / "linux" / "gnome-extension" / set))
    files[e.path().filename().string()] = read_text(e.path());
  return files;
}

std::map<std::string, std::string> installed_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read_text(e.path());
  return files;
}

// The shell's own `--version` picks the file set: the module format from GNOME 45 on, the
// imports-based one before, and the GNOME 43 set when the answer cannot be read. An earlier set
// (here with a leftover file in it) is replaced whole, never mixed with the new one.
TEST(InstallScript, InstallsTheGnomeExtensionSetThatTheInstalledShellLoads) {
  if (!is_root()) GTEST_SKIP() << "install.sh runs as root";
  struct Case {
    const char* fake;  // the body of the fake gnome-shell
    const char* set;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"echo 'GNOME Shell 43.9'", "legacy", "for GNOME 43 "},
      {"echo 'GNOME Shell 44.1'", "legacy", "for GNOME 44 "},
      {"echo 'GNOME Shell 45.2'", "module", "for GNOME 45 "},
      {"echo 'GNOME Shell 48.alpha'", "module", "for GNOME 48 "},
      {"echo 'GNOME Shell 100.0'", "module", "for GNOME 100 "},
      {"echo 'cannot open display' >&2; exit 1", "legacy", "for GNOME 43 (version unknown) "},
  };
  Machine m;
  m.systemd(false, "offline", false);
  ASSERT_EQ(extension_set("legacy").count("metadata.json"), 1u);
  ASSERT_NE(extension_set("legacy"), extension_set("module"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fake);
    m.ins.fake("gnome-shell", c.fake);
    if (fs::exists(m.extension)) write_text(m.extension / "leftover.js", "// from an older set\n");
    auto r = m.run_script("install.sh");
    ASSERT_EQ(r.exit_code, 0) << diagnose(r);
    EXPECT_THAT(r.out, HasSubstr("Installed the GNOME Shell extension focus@hourwarden.org " + std::string(c.said) +
                                 "into " + m.extension.string() + ";"));
    ASSERT_TRUE(fs::is_directory(m.extension));
    EXPECT_EQ(installed_files(m.extension), extension_set(c.set));
    EXPECT_EQ(fs::status(m.extension).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    for (const auto& e : fs::directory_iterator(m.extension))
      EXPECT_EQ(e.status().permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
          << e.path();
    // Nothing else appears beside it: no half-made folder is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(m.extensions), fs::directory_iterator()), 1);
  }
  EXPECT_THAT(m.ins.calls(), Contains("gnome-shell --version"));
}

TEST(InstallScript, WithoutGnomeShellInstallsNoExtensionAndSaysSoInOneLine) {
  if (!is_root()) GTEST_SKIP() << "install.sh runs as root";
  Machine m;
  m.systemd(false, "offline", false);
  auto r = m.run_script("install.sh");
  ASSERT_EQ(r.exit_code, 0) << diagnose(r);
  EXPECT_THAT(r.out, HasSubstr("\nNo GNOME Shell on this machine: its extension was not installed\n"));
  EXPECT_FALSE(fs::exists(m.extensions));
  EXPECT_TRUE(fs::exists(m.unit));
}

TEST(UninstallScript, RemovesTheGnomeExtensionAndNoOtherExtension) {
  if (!is_root()) GTEST_SKIP() << "the scripts run as root";
  Machine m;
  m.systemd(false, "offline", false);
  m.ins.fake("gnome-shell", "echo 'GNOME Shell 46.0'");
  ASSERT_EQ(m.run_script("install.sh").exit_code, 0);
  ASSERT_TRUE(fs::exists(m.extension / "metadata.json"));
  fs::path neighbour = m.extensions / "other@example.org";
  fs::create_directories(neighbour);
  write_text(neighbour / "metadata.json", "{}");

  auto r = m.run_script("uninstall.sh");
  ASSERT_EQ(r.exit_code, 0) << diagnose(r);
  EXPECT_FALSE(fs::exists(m.extension));
  EXPECT_TRUE(fs::exists(neighbour / "metadata.json"));
}

// The value of `key=` in the unit's text (the last one, as systemd reads it).
std::string unit_value(const std::string& unit, const std::string& key) {
  std::string value;
  size_t pos = 0;
  while ((pos = unit.find("\n" + key + "=", pos)) != std::string::npos) {
    pos += key.size() + 2;
    value = unit.substr(pos, unit.find('\n', pos) - pos);
  }
  return value;
}

// The fullscreen warning is started by the service as `sudo -u USER env ... hourwarden warning`.
// Under the unit's own no_new_privs and capability bounding set (applied with setpriv, the way
// systemd applies them to root), sudo must still be able to switch to the user; without the set-id
// capabilities it cannot, which the second case shows.
TEST(UnitFile, ItsCapabilitiesStillLetTheWarningLaunchSwitchToTheUser) {
  if (!is_root()) GTEST_SKIP() << "needs root, as the service has";
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/sudo"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  const std::string unit = read_text(fs::path(HW_TEST_SOURCE_ROOT) / "packaging" / "linux" / "hourwarden.service");
  ASSERT_EQ(unit_value(unit, "NoNewPrivileges"), "yes");
  std::string caps = unit_value(unit, "CapabilityBoundingSet");
  ASSERT_FALSE(caps.empty());
  std::string bounding = "-all";
  for (size_t i = 0; i < caps.size();) {
    size_t end = caps.find(' ', i);
    std::string cap = caps.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (cap.rfind("CAP_", 0) == 0) {
      std::string name = cap.substr(4);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      bounding += ",+" + name;
    }
    if (end == std::string::npos) break;
    i = end + 1;
  }
  const std::string without_setid = "-all,+net_bind_service,+kill";
  for (const auto& [set, works] : std::vector<std::pair<std::string, bool>>{{bounding, true}, {without_setid, false}}) {
    SCOPED_TRACE(set);
    auto r = proc::system_runner().run({"/usr/bin/setpriv", "--no-new-privs", "--bounding-set=" + set, "/usr/bin/sudo",
                                        "-n", "-u", "nobody", "env", "DISPLAY=:0", "/usr/bin/id", "-un"},
                                       proc::with_timeout(std::chrono::seconds(30)));
    EXPECT_EQ(r.exit_code == 0 && r.out == "nobody\n", works) << r.out << r.err;
  }
}

// A service killed while filtering leaves the resolver pointed at its proxy, with the record of
// the user's own settings in the install directory. The stand-in is the redirect harness (the same
// DNS enforcement as the service) on a private resolv.conf, killed without its exit hooks.
struct LeftoverRedirect {
  fs::path resolv_conf;
  std::string original = "# the user's own\nnameserver 192.0.2.53\nsearch lan\n";

  explicit LeftoverRedirect(Machine& m) : resolv_conf(m.root / "etc" / "resolv.conf") {
    write_text(resolv_conf, original);
    m.ins.fake("resolvectl", "exit 1");  // no systemd-resolved: the file itself is rewritten
    auto env = m.ins.base_env();
    env["HOURWARDEN_DNS_PROXY_PORT"] = std::to_string(free_port());
    env["HOURWARDEN_DNS_UPSTREAMS"] = "127.0.0.1:" + std::to_string(free_port());
    env["HOURWARDEN_RESOLV_CONF"] = resolv_conf.string();
    ChildProcess h({HW_REDIRECT_HARNESS, m.prefix.string(), resolv_conf.string(), "Linux", "blocked.example"}, env);
    EXPECT_TRUE(h.wait_for_line("ARMED", 30000)) << h.output();
    h.signal(SIGKILL);
    h.wait(10000);
    EXPECT_TRUE(fs::exists(m.prefix / "dns_state.json"));
    EXPECT_NE(read_text(resolv_conf), original);
  }
};

TEST(UninstallScript, StopsTheUnitRestoresTheResolverAndRemovesEverythingItInstalled) {
  if (!is_root()) GTEST_SKIP() << "the scripts run as root";
  Machine m;
  m.systemd(true, "running", false);
  ASSERT_EQ(m.run_script("install.sh").exit_code, 0);
  LeftoverRedirect leftover(m);
  // Neighbours in the shared folders are not ours.
  write_text(m.autostart.parent_path() / "other.desktop", "[Desktop Entry]\n");
  write_text(m.root / "opt" / "hourwarden" / "notes.txt", "kept\n");
  m.ins.check_tripwires();

  m.systemd(true, "running", true);
  auto r = m.run_script("uninstall.sh", {{"HOURWARDEN_RESOLV_CONF", leftover.resolv_conf.string()}});
  ASSERT_EQ(r.exit_code, 0) << diagnose(r);

  EXPECT_EQ(read_text(leftover.resolv_conf), leftover.original);
  EXPECT_THAT(m.systemctl_calls(), Contains("systemctl disable --now hourwarden"));
  EXPECT_THAT(m.systemctl_calls(), Contains("systemctl daemon-reload"));
  for (const auto& gone : {m.prefix, m.link, m.unit, m.wants, m.autostart, m.launcher})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  EXPECT_TRUE(fs::exists(m.autostart.parent_path() / "other.desktop"));
  EXPECT_TRUE(fs::exists(m.root / "opt" / "hourwarden" / "notes.txt"));
}

std::vector<fs::path> dirs_under(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory() && !it->is_symlink()) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

bool has_symbol_table(const fs::path& elf) {
  auto r = proc::system_runner().run({"readelf", "-S", "-W", elf.string()});
  EXPECT_TRUE(r.ok()) << elf << ": " << r.err;
  return r.out.find(".symtab") != std::string::npos;
}

// The binaries go in stripped, and what install.sh created outside the install directory (here
// every folder but the install directory itself: the temporary root starts without them) is gone
// after uninstall.sh, both on a machine with a running systemd and without one.
TEST(UninstallScript, LeavesNoFolderThatTheInstallCreatedAndTheInstalledBinariesAreStripped) {
  if (!is_root()) GTEST_SKIP() << "the scripts run as root";
  for (bool booted : {true, false}) {
    SCOPED_TRACE(booted ? "systemd running" : "no systemd");
    Machine m;
    m.systemd(booted, "running", false);
    const auto before = dirs_under(m.root);
    ASSERT_EQ(m.run_script("install.sh").exit_code, 0);
    EXPECT_FALSE(has_symbol_table(m.prefix / "hourwarden"));
    if (fs::exists(m.prefix / "libhourwarden_gui.so")) EXPECT_FALSE(has_symbol_table(m.prefix / "libhourwarden_gui.so"));
    // A second run (an update) creates nothing new and must not forget what the first created.
    ASSERT_EQ(m.run_script("install.sh").exit_code, 0);
    auto r = m.run_script("uninstall.sh");
    ASSERT_EQ(r.exit_code, 0) << diagnose(r);
    std::vector<fs::path> left;
    // The installing account's own data folder (made when the closing `hourwarden status` reads its
    // language) is the user's, which uninstall.sh keeps by design.
    for (const auto& d : dirs_under(m.root))
      if (!std::binary_search(before.begin(), before.end(), d) && d.parent_path().filename() != "xdg-data")
        left.push_back(d);
    EXPECT_THAT(left, ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(m.prefix));
  }
}

// A service started by hand (no systemd to stop it) must end by its own exit hooks, which restore
// the resolvers; removing its files under it would leave the machine pointed at a dead proxy.
// The stand-in is a program that runs from the install directory under the service's command line.
TEST(UninstallScript, RefusesWhileAServiceStillRunsFromTheInstallDirectory) {
  if (!is_root()) GTEST_SKIP() << "the scripts run as root";
  Machine m;
  m.systemd(false, "offline", false);
  ASSERT_EQ(m.run_script("install.sh").exit_code, 0);
  fs::rename(m.prefix / "hourwarden", m.prefix / "hourwarden.real");
  fs::copy_file("/usr/bin/yes", m.prefix / "hourwarden");
  {
    ChildProcess service({(m.prefix / "hourwarden").string(), "service"}, m.ins.base_env());
    ASSERT_TRUE(service.wait_for_line("service", 10000));
    auto r = m.run_script("uninstall.sh");
    EXPECT_EQ(r.exit_code, 1) << diagnose(r);
    EXPECT_THAT(r.err, HasSubstr("the service still runs (PID " + std::to_string(service.pid()) + ")"));
    EXPECT_TRUE(fs::exists(m.prefix / "hourwarden"));
    EXPECT_TRUE(fs::exists(m.unit));
  }
  fs::rename(m.prefix / "hourwarden.real", m.prefix / "hourwarden");
  auto r = m.run_script("uninstall.sh");
  EXPECT_EQ(r.exit_code, 0) << diagnose(r);
  EXPECT_FALSE(fs::exists(m.prefix));
}

TEST(UninstallScript, LeavesAFileOfTheSameNameThatIsNotItsLink) {
  if (!is_root()) GTEST_SKIP() << "the scripts run as root";
  Machine m;
  m.systemd(false, "offline", false);
  ASSERT_EQ(m.run_script("install.sh").exit_code, 0);
  fs::remove(m.link);
  write_text(m.link, "#!/bin/sh\n# someone else's hourwarden\n");

  auto r = m.run_script("uninstall.sh");
  ASSERT_EQ(r.exit_code, 0) << diagnose(r);
  EXPECT_TRUE(fs::is_regular_file(m.link));
  EXPECT_FALSE(fs::exists(m.prefix));
}

}  // namespace
}  // namespace hw::test
