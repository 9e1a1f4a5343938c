// `hourwarden warning`: one fullscreen window per screen for its time under a real X server,
// and a clean failure without one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "foundation/process.h"
#include "support/install_fixture.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kReason = "Usage limit reached / Night block active";

// An Xvfb with two screens of different sizes on a display number of its choosing; ended by its PID.
class TwoScreenX {
 public:
  TwoScreenX() {
    // The server picks a free display number itself and writes it to the pipe (-displayfd):
    // choosing one here by its lock file races the other X servers that tests start meanwhile.
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-screen", "1", "800x600x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) number_ = std::stoi(number);
  }
  ~TwoScreenX() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return pid_ > 0 && number_ >= 0 && fs::exists(socket()); }
  std::string display() const { return ":" + std::to_string(number_); }
  fs::path socket() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }

 private:
  int number_ = -1;
  pid_t pid_ = -1;
};

proc::RunResult x_tool(const proc::Argv& argv, const std::string& display) {
  proc::Env env = proc::current_environ();
  env["DISPLAY"] = display;
  proc::RunOptions o;
  o.env = env;
  o.timeout = 20s;
  return proc::system_runner().run(argv, o);
}

// Top-level windows titled "Hourwarden" on one X screen, as "WxH+X+Y".
std::vector<std::string> warning_windows(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(x_tool({"xwininfo", "-root", "-children"}, screen).out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"Hourwarden\"") == std::string::npos) continue;
    std::istringstream words(line.substr(line.find(')') + 1));
    std::string geom;
    words >> geom;
    out.push_back(geom);
  }
  return out;
}

// Pixels of one exact colour in a screenshot, from ImageMagick's histogram.
long pixels_of(const fs::path& png, const std::string& hex) {
  std::istringstream in(proc::system_runner().run({"/usr/bin/convert", png.string(), "-format", "%c", "histogram:info:-"}).out);
  for (std::string line; std::getline(in, line);)
    if (line.find(hex) != std::string::npos) return std::stol(line);
  return 0;
}

// Whether `tool` is on the test's own search path.
bool have(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((fs::path(d) / tool).c_str(), X_OK) == 0) return true;
  return false;
}

TEST(WarningCommand, ShowsOneWindowPerScreenForItsTimeThenExitsZero) {
  for (const char* tool : {"Xvfb", "xwininfo", "import", "convert"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  TwoScreenX x;
  ASSERT_TRUE(x.up()) << "Xvfb did not start";
  Installation inst;
  // The real showing is 30 s; the hidden override shortens it for the test, leaving enough of it
  // for the screenshots below on a loaded machine.
  const auto started = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] {
    return inst.run({"warning", "--reason", kReason}, "", {{"DISPLAY", x.display()}, {"HOURWARDEN_WARNING_MS", "15000"}},
                    90);
  });

  const std::string s0 = x.display() + ".0", s1 = x.display() + ".1";
  for (int i = 0; i < 100 && (warning_windows(s0).empty() || warning_windows(s1).empty()); ++i)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);  // let both finish painting
  EXPECT_EQ(warning_windows(s0), std::vector<std::string>{"640x480+0+0"});
  EXPECT_EQ(warning_windows(s1), std::vector<std::string>{"800x600+0+0"});

  // Screenshots, kept beside the test binary for a person to look at.
  for (const auto& [screen, name] : {std::pair{s0, "warning-screen-0.png"}, std::pair{s1, "warning-screen-1.png"}}) {
    fs::path shot = fs::path(HW_TEST_BUILD_DIR) / name;
    ASSERT_TRUE(x_tool({"import", "-window", "root", shot.string()}, screen).ok());
    long black = pixels_of(shot, "#000000");
    long red = pixels_of(shot, "#FF0000");
    long total = screen == s0 ? 640 * 480 : 800 * 600;
    EXPECT_GT(black, total * 8 / 10) << name;  // a black screen...
    EXPECT_GT(red, 1000) << name;              // ...with the reason in red
  }

  CmdResult r = run.get();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);  // not ended before its time
  EXPECT_TRUE(warning_windows(s0).empty());
  EXPECT_TRUE(warning_windows(s1).empty());
}

TEST(WarningCommand, WithoutADisplayItFailsCleanly) {
  Installation inst;
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{}, "DISPLAY is not set"},
      {{{"DISPLAY", ":189"}}, "could not connect to display :189"},
  };
  for (const auto& c : cases) {
    CmdResult r = inst.run({"warning", "--reason", kReason}, "", c.env, 30);
    EXPECT_EQ(r.status, 1) << r.err;
    std::string line = "Warning screen failed: " + c.error;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out << r.err;
    EXPECT_NE(read_text(inst.home() / "notify.log").find(line), std::string::npos);
  }
}

}  // namespace
}  // namespace hw::test
