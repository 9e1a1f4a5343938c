// The real executable, installed into a temporary directory, as an administrator would use it.
#include <gtest/gtest.h>

#include <regex>

#include "foundation/json_text.h"
#include "support/install_fixture.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using Json = hw::json::Json;

TEST(Cli, HelpListsPublicSubcommandsOnly) {
  Installation inst;
  CmdResult r = inst.run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Hourwarden Monitor"), std::string::npos) << r.out;
  for (const char* s : {"config", "gui", "set-password", "status", "service", "mode", "Run configuration tool",
                        "Launch GUI (settings/status/history, tray)", "Set the control password (run as admin/root)",
                        "Show usage status", "Run monitoring loop", "Get or set operating mode"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
  EXPECT_EQ(r.out.find("warning"), std::string::npos);
  EXPECT_EQ(r.out.find("restore-dns"), std::string::npos);

  CmdResult mode_help = inst.run({"mode", "--help"});
  EXPECT_EQ(mode_help.status, 0);
  EXPECT_NE(mode_help.out.find("Mode to set (omit to show current mode)"), std::string::npos) << mode_help.out;
  // What each of the two values does, in the listing and in the subcommand's own help.
  EXPECT_NE(r.out.find("normal: shut down and suspend at the limits; fullscreen: cover the screen instead"),
            std::string::npos)
      << r.out;
  for (const char* what : {"normal shuts the computer down", "fullscreen covers the", "never powers the computer off"})
    EXPECT_NE(mode_help.out.find(what), std::string::npos) << what << "\n" << mode_help.out;
  EXPECT_NE(inst.run({"status", "--help"}).out.find("Output as JSON"), std::string::npos);
  EXPECT_NE(inst.run({"warning", "--help"}).out.find("Warning reason text"), std::string::npos);
}

TEST(Cli, UsageErrorsExitTwoAndRunNoHandler) {
  Installation inst;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"mode", "bogus"}, {"warning"}, {"no-such-command"}, {"status", "--nope"}, {"mode", "normal", "extra"}}) {
    CmdResult r = inst.run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(inst.dir() / "config.json"));
  EXPECT_TRUE(inst.calls().empty());
}

TEST(Cli, MalformedOverrideStopsEverySubcommandIncludingHelp) {
  Installation inst;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"mode"}, {}}) {
    CmdResult r = inst.run(args, "", {{"HOURWARDEN_PBKDF2_ITERATIONS", "12k"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err, "HOURWARDEN_PBKDF2_ITERATIONS must be an integer, got '12k'\n");
  }
  EXPECT_EQ(inst.run({"mode"}, "", {{"HOURWARDEN_CONTROL_PORT", "   "}}).status, 0);
}

TEST(Cli, ModeShowsAndSetsKeepingUnknownKeys) {
  Installation inst;
  CmdResult r = inst.run({"mode"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Current mode: normal\n");

  write_text(inst.dir() / "config.json", "{\"hand_written\": {\"x\": [1, 2]}, \"mode\": \"normal\"}");
  r = inst.run({"mode", "fullscreen"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The log line is echoed on the console too, before the answer.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\[[-0-9: ]{19}\] Mode changed to: fullscreen\nMode set to: fullscreen\n)")))
      << r.out;
  EXPECT_EQ(read_text(inst.dir() / "config.json"),
            "{\n  \"hand_written\": {\n    \"x\": [\n      1,\n      2\n    ]\n  },\n  \"mode\": \"fullscreen\"\n}");
  EXPECT_EQ(inst.run({"mode"}).out, "Current mode: fullscreen\n");
  // The log goes to notify.log in the account's home directory.
  EXPECT_NE(read_text(inst.home() / "notify.log").find("] Mode changed to: fullscreen\n"), std::string::npos);
}

TEST(Cli, ModeWriteFailureIsStatusOneWithNothingOnStdout) {
  Installation inst;
  fs::create_directory(inst.dir() / "config.json");  // cannot be replaced by a file
  CmdResult r = inst.run({"mode", "fullscreen"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_FALSE(r.err.empty());
}

TEST(Cli, NoSubcommandRunsTheService) {
  Installation inst;
  // A tuning value the service refuses at start-up (read first when it looks for a legacy hosts
  // block), so that both runs end at once the same way; the machine's resolver and hosts files
  // stay out of reach.
  const std::map<std::string, std::string> env{{"HOURWARDEN_RESOLV_CONF", (inst.home() / "resolv.conf").string()},
                                               {"HOURWARDEN_HOSTS_FILE", (inst.home() / "hosts").string()},
                                               {"HOURWARDEN_NTP_RETRY_SEC", "soon"}};
  CmdResult none = inst.run({}, "", env);
  CmdResult service = inst.run({"service"}, "", env);
  // The log lines without their time stamps.
  auto lines = [](const std::string& out) { return std::regex_replace(out, std::regex(R"((^|\n)\[[^\]]*\] )"), "$1"); };
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.status, service.status);
  EXPECT_NE(none.out.find("Service Error: HOURWARDEN_NTP_RETRY_SEC must be an integer, got 'soon'"), std::string::npos)
      << none.out;
  EXPECT_EQ(lines(none.out), lines(service.out));
  EXPECT_EQ(none.err, service.err);
}

TEST(Cli, RestoreDnsWithNothingRecordedSaysSoAndRunsNothing) {
  Installation inst;
  auto say = [&](const char* locale) {
    return inst.run({"restore-dns"}, "", {{"LANG", locale}, {"LC_ALL", locale}, {"LANGUAGE", ""}});
  };
  CmdResult en = say("C.UTF-8");
  EXPECT_EQ(en.status, 0) << en.err;
  EXPECT_EQ(en.out, "Nothing to restore.\n");
  // In the user's language, from the installed table.
  CmdResult de = say("de_DE.UTF-8");
  EXPECT_EQ(de.status, 0) << de.err;
  const Json table = hw::json::parse(read_text(inst.dir() / "data" / "shared" / "i18n" / "strings" / "de.json"));
  EXPECT_EQ(de.out, table["restore_dns_nothing"].get<std::string>() + "\n");
  EXPECT_NE(de.out, en.out);
  EXPECT_TRUE(inst.calls().empty());
}

TEST(Cli, LegacyFilesAreAdoptedBeforeTheHandler) {
  Installation inst;
  fs::path legacy = inst.dir().parent_path().parent_path() / "tavisk" / "dist";
  write_text(legacy / "config.json.rpmsave", "{\"mode\": \"fullscreen\"}");
  write_text(inst.dir() / "config.json", "{\"mode\": \"normal\"}");
  EXPECT_EQ(inst.run({"mode"}).out, "Current mode: fullscreen\n");
  EXPECT_EQ(read_text(inst.dir() / ".adopted-from-tavisk"), legacy.string() + "\n");
}

TEST(Cli, TerminalCommandsNeverLoadQt) {
  Installation inst;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"mode"}, {"mode", "fullscreen"}}) {
    // The dynamic loader names every object it maps, including anything opened later with dlopen.
    CmdResult r = inst.run(args, "", {{"LD_DEBUG", "files"}});
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.err.find("libc.so"), std::string::npos);  // the trace is really there
    EXPECT_EQ(r.err.find("libQt6"), std::string::npos) << args[0];
    EXPECT_EQ(r.err.find("libhourwarden_gui"), std::string::npos) << args[0];
  }
}

}  // namespace
}  // namespace hw::test
