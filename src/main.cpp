// hourwarden: one executable, many roles. The subcommand table, the common start-up and the
// exit statuses live here; each handler lives with the subsystem that does the work.
#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <functional>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "foundation/child_env.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/paths.h"
#include "foundation/process.h"

namespace {

using hw::cli::Args;
using Handler = void (*)(const Args&);

struct Subcommand {
  const char* name;
  const char* help;  // null: hidden from the help listing
  Handler handler;
};

// In registration order; the order of the help listing.
const Subcommand SUBCOMMANDS[] = {
    {"config", "Run configuration tool", hw::cli::cmd_config},
    {"gui", "Launch GUI (settings/status/history, tray)", hw::cli::cmd_gui},
    {"set-password", "Set the control password (run as admin/root)", hw::cli::cmd_set_password},
    {"status", "Show usage status", hw::cli::cmd_status},
    {"service", "Run monitoring loop", hw::cli::cmd_service},
    {"mode",
     "Get or set operating mode (normal: shut down and suspend at the limits; fullscreen: cover the screen "
     "instead)",
     hw::cli::cmd_mode},
    {"warning", nullptr, hw::cli::cmd_warning},
    {"restore-dns", nullptr, hw::cli::cmd_restore_dns},
};

constexpr int EXIT_USAGE = 2;

#ifdef _WIN32
bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }
#else
bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) != 0; }
#endif

// Whether a service manager started us. systemd gives every unit INVOCATION_ID (and
// NOTIFY_SOCKET to Type=notify units), launchd gives its jobs XPC_SERVICE_NAME; their standard
// input is never a terminal either. A person who types a bare `hourwarden` has a terminal and
// none of these.
bool started_by_service_manager() {
  for (const char* name : {"INVOCATION_ID", "NOTIFY_SOCKET", "XPC_SERVICE_NAME"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// The first lines of the help (description and usage), then how the service is really started.
void print_service_hint(const CLI::App& app) {
  const std::string help = app.help();
  const auto blank = help.find("\n\n");
  std::cout << help.substr(0, blank == std::string::npos ? help.size() : blank + 1) << "\n";
  try {
    std::cout << hw::i18n::t("cli_bare_service_hint") << "\n";
  } catch (const std::exception&) {
    // Without the translation tables (a broken install) the English text still helps.
    std::cout << "The Hourwarden service runs in the background, started by the system. To start it: "
                 "sudo systemctl start hourwarden (or in the foreground: sudo hourwarden service). "
                 "All commands: hourwarden --help\n";
  }
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  hw::proc::ignore_broken_pipe_signal();  // a closed stdout or socket is an error, not our death

  // 1. Children get the system's own loader path before anything can start one.
  hw::child_env::install();

  // 2. Directories, log path and constants; a malformed override stops every subcommand.
  try {
    (void)hw::paths::SCRIPT_DIR();
    (void)hw::paths::USAGE_FILE();
    hw::config::init_constants();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  // 3. Parse.
  CLI::App app{"Hourwarden Monitor", "hourwarden"};
  app.require_subcommand(0, 1);
  Args args;
  args.argc = argc;
  args.argv = argv;
  std::vector<std::pair<CLI::App*, Handler>> subs;
  for (const auto& s : SUBCOMMANDS) {
    CLI::App* sub = app.add_subcommand(s.name, s.help ? s.help : "");
    if (!s.help) sub->group("");  // accepted, but not listed
    subs.emplace_back(sub, s.handler);
    std::string name = s.name;
    if (name == "status") {
      sub->add_flag("--json", args.json, "Output as JSON");
    } else if (name == "mode") {
      sub->add_option("mode_value", args.mode_value,
                      "Mode to set (omit to show current mode): normal shuts the computer down at the limit "
                      "and in the block window and suspends it for the hourly break; fullscreen covers the "
                      "screen with a notice instead and never powers the computer off")
          ->check(CLI::IsMember({"normal", "fullscreen"}));
    } else if (name == "warning") {
      sub->add_option("--reason", args.reason, "Warning reason text")->required();
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "usage: hourwarden [-h] {config,gui,set-password,status,service,mode} ...\n");
    std::fprintf(stderr, "hourwarden: error: %s\n", e.what());
    return EXIT_USAGE;
  }

  Handler handler = hw::cli::cmd_service;  // no subcommand: run the service
  args.command = "service";
  for (auto& [sub, h] : subs) {
    if (sub->parsed()) {
      handler = h;
      args.command = sub->get_name();
    }
  }

  // A bare `hourwarden` typed in a terminal is someone asking what the program does, not the
  // service manager: starting a second service there would only meet the running one's lock.
  if (args.command == "service" && !app.got_subcommand("service") && stdin_is_terminal() &&
      !started_by_service_manager()) {
    print_service_hint(app);
    return 0;
  }

  // 4. Adopt a legacy installation's files, whatever the subcommand. Never fails.
  hw::paths::adopt_legacy_install_files();

  // 5. The handler.
  try {
    handler(args);
  } catch (const hw::cli::ExitStatus& s) {
    std::fflush(stdout);
    return s.code;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "unknown error\n");
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
