// hourwarden-cloud: the server machines link to and owners sign in to. `serve` runs it;
// `add-owner` makes the first account (and any other, with sign-up switched off).
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "cloud_server/app/app.h"
#include "cloud_server/app/secrets.h"
#include "cloud_server/http/server.h"
#include "cloud_server/storage/storage.h"
#include "foundation/log.h"

namespace fs = std::filesystem;
using namespace hw::cloud_server;

namespace {

constexpr int EXIT_USAGE = 2;

// The directory of this executable (the owner's page is built beside it).
fs::path exe_dir() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : p.parent_path();
}

// One line from standard input; without echo when it is a terminal.
std::optional<std::string> read_password(const char* prompt) {
  bool tty = ::isatty(STDIN_FILENO) != 0;
  termios old{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &old) == 0) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fprintf(stderr, "\n");
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct ServeArgs {
  std::string data;
  std::string database;
  std::string listen = "127.0.0.1:8080";
  std::string public_url;
  std::string base_path;
  std::string signup = "on";
  int retention_days = 400;
  std::string tls_cert, tls_key;
  std::string web_root;
  std::string log_file;
  bool trust_proxy = false;
  int max_connections = 512;
  int workers = 4;
  std::string smtp_url;
  std::string smtp_from;
  std::string webhook_url;
  std::int64_t silent_after = DEFAULT_SILENT_AFTER;
  std::string test_clock_file;
};

bool loopback_listen(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// The Unix time a test writes into the file; the real time while the file cannot be read.
std::int64_t read_test_clock(const fs::path& file) {
  std::ifstream in(file);
  long long t = 0;
  if (in >> t && t > 0) return t;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::mutex g_stop_mu;
std::condition_variable g_stop_cv;
bool g_stop = false;

int serve(const ServeArgs& a) {
  if (a.data.empty() == a.database.empty()) {
    std::fprintf(stderr, "hourwarden-cloud: error: give exactly one of --data DIR and --database URL\n");
    return EXIT_USAGE;
  }
  auto listen = parse_listen(a.listen);
  if (!listen) {
    std::fprintf(stderr, "hourwarden-cloud: error: --listen wants HOST:PORT, not %s\n", a.listen.c_str());
    return EXIT_USAGE;
  }
  if (url_origin(a.public_url).empty()) {
    std::fprintf(stderr, "hourwarden-cloud: error: --public-url must be an http or https URL\n");
    return EXIT_USAGE;
  }
  if (!a.test_clock_file.empty() && !loopback_listen(listen->first)) {
    std::fprintf(stderr, "hourwarden-cloud: error: --test-clock-file is a test aid and needs --listen on loopback\n");
    return EXIT_USAGE;
  }
  if (!a.smtp_url.empty() && !(a.smtp_url.starts_with("smtp://") || a.smtp_url.starts_with("smtps://"))) {
    std::fprintf(stderr, "hourwarden-cloud: error: --smtp-url must be smtp://HOST:PORT or smtps://HOST:PORT\n");
    return EXIT_USAGE;
  }
  if (!a.smtp_url.empty() && a.smtp_from.empty()) {
    std::fprintf(stderr, "hourwarden-cloud: error: --smtp-url needs --smtp-from\n");
    return EXIT_USAGE;
  }
  if (!a.webhook_url.empty() && url_origin(a.webhook_url).empty()) {
    std::fprintf(stderr, "hourwarden-cloud: error: --webhook-url must be an http or https URL\n");
    return EXIT_USAGE;
  }
  if (!a.log_file.empty()) hw::set_log_file_for_tests(a.log_file);
  else hw::set_log_file_for_tests(a.data.empty() ? fs::path("/dev/null") : fs::path(a.data) / "hourwarden-cloud.log");

  // SIGTERM and SIGINT become a request to stop, waited for on this thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<Storage> storage;
  try {
    storage = a.database.empty() ? open_sqlite(a.data, a.workers + 1) : open_postgres(a.database, a.workers + 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hourwarden-cloud: cannot open storage: %s\n", e.what());
    return 1;
  }
  AppSettings settings;
  settings.public_url = a.public_url;
  settings.base_path = a.base_path;
  settings.signup = a.signup == "on";
  settings.web_root = a.web_root.empty() ? exe_dir() / "web" / "owner" : fs::path(a.web_root);
  settings.retention.day_rows_days = a.retention_days;
  if (!a.test_clock_file.empty()) {
    const fs::path clock = a.test_clock_file;
    settings.now = [clock] { return read_test_clock(clock); };
    hw::notify(fmt::format("Test clock: the time is read from {}", clock.string()));
  }
  AlertSettings alert_settings;
  alert_settings.smtp_url = a.smtp_url;
  alert_settings.smtp_from = a.smtp_from;
  alert_settings.webhook_url = a.webhook_url;
  alert_settings.silent_after = a.silent_after;
  std::function<std::int64_t()> clock = settings.now ? settings.now : [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  AlertService alerts(*storage, alert_settings, clock, {});
  settings.alerts = &alerts;
  CloudApp app(*storage, settings);
  hw::notify(fmt::format("Password hashing: PBKDF2-SHA256 with {} iterations", app.settings().password_iterations));

  ServerOptions opt;
  opt.host = listen->first;
  opt.port = listen->second;
  opt.max_connections = static_cast<size_t>(a.max_connections);
  opt.worker_threads = a.workers;
  opt.tls_cert_file = a.tls_cert;
  opt.tls_key_file = a.tls_key;
  opt.trust_proxy = a.trust_proxy;
  opt.log = [](const std::string& line) { hw::notify(line); };
  HttpServer server(
      opt, [&app](std::string_view p) { return app.body_limit(p); },
      [&app](const HttpRequest& r) { return app.handle(r); },
      [&app](int s, std::string_view c, std::string_view m) { return app.error(s, c, m); });
  try {
    server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hourwarden-cloud: %s\n", e.what());
    return 1;
  }
  hw::notify(fmt::format("hourwarden-cloud serving {} on {}:{} ({}, storage {})", app.settings().public_url,
                         opt.host, server.port(), opt.tls_cert_file.empty() ? "plain HTTP" : "TLS",
                         a.database.empty() ? "SQLite in " + a.data : std::string("PostgreSQL")));

  // The nightly prune: looked at every ten minutes; the storage makes one instance run it.
  alerts.start();
  std::thread jobs([&app] {
    std::unique_lock lock(g_stop_mu);
    while (!g_stop) {
      lock.unlock();
      app.run_prune_if_due();
      lock.lock();
      g_stop_cv.wait_for(lock, std::chrono::minutes(10), [] { return g_stop; });
    }
  });
  int sig = 0;
  sigwait(&set, &sig);
  hw::notify(fmt::format("Stopping on signal {}", sig));
  {
    std::lock_guard lock(g_stop_mu);
    g_stop = true;
  }
  g_stop_cv.notify_all();
  server.stop();
  jobs.join();
  alerts.stop();
  hw::notify("hourwarden-cloud stopped");
  return 0;
}

int add_owner(const std::string& data, const std::string& database, const std::string& email_arg) {
  if (data.empty() == database.empty()) {
    std::fprintf(stderr, "hourwarden-cloud: error: give exactly one of --data DIR and --database URL\n");
    return EXIT_USAGE;
  }
  std::string email = email_arg;
  for (auto& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (email.find('@') == std::string::npos || email.size() > 254) {
    std::fprintf(stderr, "hourwarden-cloud: error: not an e-mail address: %s\n", email_arg.c_str());
    return EXIT_USAGE;
  }
  auto password = read_password("Password: ");
  if (!password) {
    std::fprintf(stderr, "hourwarden-cloud: error: no password given on standard input\n");
    return 1;
  }
  size_t chars = 0;
  for (char c : *password) chars += (c & 0xC0) != 0x80;
  if (chars < MIN_PASSWORD_CHARS || password->size() > MAX_PASSWORD_BYTES) {
    std::fprintf(stderr, "hourwarden-cloud: error: the password needs 10 to 1024 characters\n");
    return 1;
  }
  try {
    hw::set_log_stdout(false);
    hw::set_log_file_for_tests("/dev/null");
    auto storage = data.empty() ? open_postgres(database, 1) : open_sqlite(data, 1);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto owner = storage->create_owner(email, hash_password(*password, calibrate_password_iterations()), now);
    if (!owner) {
      std::fprintf(stderr, "hourwarden-cloud: error: %s is already registered\n", email.c_str());
      return 1;
    }
    std::printf("Owner %lld added: %s\n", static_cast<long long>(owner->id), owner->email.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hourwarden-cloud: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Hourwarden Cloud: the server machines link to", "hourwarden-cloud"};
  app.require_subcommand(1, 1);
  ServeArgs s;
  CLI::App* serve_cmd = app.add_subcommand("serve", "Run the server");
  serve_cmd->add_option("--data", s.data, "Data folder (SQLite)");
  serve_cmd->add_option("--database", s.database, "PostgreSQL URL (postgresql://...)");
  serve_cmd->add_option("--listen", s.listen, "Address and port to listen on")->capture_default_str();
  serve_cmd->add_option("--public-url", s.public_url, "The URL owners and machines use")->required();
  serve_cmd->add_option("--base-path", s.base_path, "Path prefix the server is mounted under (e.g. /hw)");
  serve_cmd->add_option("--signup", s.signup, "Whether anyone may sign up")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str();
  serve_cmd->add_option("--retention-days", s.retention_days, "Days of per-day figures kept")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  serve_cmd->add_option("--tls-cert", s.tls_cert, "TLS certificate chain (PEM)");
  serve_cmd->add_option("--tls-key", s.tls_key, "TLS private key (PEM)");
  serve_cmd->add_option("--web-root", s.web_root, "The owner page's folder (default: web/owner beside the program)");
  serve_cmd->add_option("--log-file", s.log_file, "Also write the log to this file");
  serve_cmd->add_flag("--trust-proxy", s.trust_proxy, "Take the client address from X-Forwarded-For");
  serve_cmd->add_option("--max-connections", s.max_connections, "Open connections at most")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  serve_cmd->add_option("--workers", s.workers, "Worker threads")->check(CLI::Range(1, 64))->capture_default_str();
  serve_cmd->add_option("--smtp-url", s.smtp_url, "Send alerts by e-mail through this SMTP server (smtp://HOST:PORT)");
  serve_cmd->add_option("--smtp-from", s.smtp_from, "The sender address of alert e-mails");
  serve_cmd->add_option("--webhook-url", s.webhook_url, "POST alerts to this URL (ntfy style: text body, Title header)");
  serve_cmd->add_option("--silent-after", s.silent_after, "Alert when a machine has not reported for this many seconds")
      ->check(CLI::Range(std::int64_t{60}, std::int64_t{30} * 86400))
      ->capture_default_str();
  // A test aid, hidden from --help: the time is read from a file, so a browser test can reach midnight.
  serve_cmd->add_option("--test-clock-file", s.test_clock_file, "")->group("");
  std::string ao_data, ao_database, ao_email;
  CLI::App* add_cmd = app.add_subcommand("add-owner", "Add an owner account (password read from standard input)");
  add_cmd->add_option("--data", ao_data, "Data folder (SQLite)");
  add_cmd->add_option("--database", ao_database, "PostgreSQL URL (postgresql://...)");
  add_cmd->add_option("--email", ao_email, "The owner's e-mail")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "usage: hourwarden-cloud {serve,add-owner} ...\n");
    std::fprintf(stderr, "hourwarden-cloud: error: %s\n", e.what());
    return EXIT_USAGE;
  }
  if (serve_cmd->parsed()) return serve(s);
  return add_owner(ao_data, ao_database, ao_email);
}
