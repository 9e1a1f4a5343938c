#pragma once
// A scripted Runner for unit tests: records every argument vector and answers from a table.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/process.h"

namespace hw::test {

class FakeRunner : public proc::Runner {
 public:
  struct Call {
    proc::Argv argv;
    proc::RunOptions opts;
  };
  using Handler = std::function<proc::RunResult(const proc::Argv&)>;

  // Answer for commands whose argv starts with `prefix` (first matching rule wins;
  // rules added later take precedence).
  void on(const proc::Argv& prefix, proc::RunResult r);
  void on(const proc::Argv& prefix, Handler h);
  // Commands with no rule: started, exit 0, empty output.
  static proc::RunResult ok(std::string out = "");
  static proc::RunResult fail(int code, std::string out = "");
  static proc::RunResult not_found();  // could not start

  proc::RunResult run(const proc::Argv& argv, const proc::RunOptions& opts = {}) override;
  std::shared_ptr<proc::Child> spawn(const proc::Argv& argv, const std::optional<proc::Env>& env,
                                     std::string& error) override;

  std::vector<Call> calls() const;
  std::vector<proc::Argv> argvs() const;
  // Spawned children (argv, env) and a switch to make them report exited.
  std::vector<std::pair<proc::Argv, std::optional<proc::Env>>> spawned() const;
  void finish_spawned();
  bool fail_spawn = false;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<proc::Argv, Handler>> rules_;
  std::vector<Call> calls_;
  std::vector<std::pair<proc::Argv, std::optional<proc::Env>>> spawned_;
  std::vector<std::shared_ptr<proc::Child>> children_;
};

}  // namespace hw::test
