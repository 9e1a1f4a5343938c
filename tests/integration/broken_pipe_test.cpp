// The real executable writing into a pipe that nobody reads any more (`hourwarden mode normal |
// head -0`): the write fails, the process lives on, and the log line still reaches notify.log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/install_fixture.h"

namespace hw::test {
namespace {

TEST(BrokenPipe, AClosedStdoutNeitherKillsTheCommandNorLosesItsLogLine) {
  Installation inst;
  std::vector<std::string> envs;
  for (auto& [k, v] : inst.base_env()) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& s : envs) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  std::string exe = inst.exe().string();
  std::vector<std::string> args = {exe, "mode", "normal"};
  std::vector<char*> cargs;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);  // the reader is gone before the first line is written
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As a shell would start it: SIGPIPE at its default, whatever this test process set.
    ::signal(SIGPIPE, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(p[1], 1);
    ::dup2(devnull, 2);
    ::execve(cargs[0], cargs.data(), cenv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(st)) << "killed by signal " << WTERMSIG(st);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(read_text(inst.home() / "notify.log").find("] Mode changed to: normal\n"), std::string::npos);
}

}  // namespace
}  // namespace hw::test
