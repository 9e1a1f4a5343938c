#include "support/fake_runner.h"

namespace hw::test {

namespace {
class FakeChild : public proc::Child {
 public:
  explicit FakeChild(int pid) : pid_(pid) {}
  int pid() const override { return pid_; }
  bool running() override { return running_; }
  void terminate() override { running_ = false; }
  bool running_ = true;

 private:
  int pid_;
};
}  // namespace

void FakeRunner::on(const proc::Argv& prefix, proc::RunResult r) {
  on(prefix, Handler([r](const proc::Argv&) { return r; }));
}

void FakeRunner::on(const proc::Argv& prefix, Handler h) {
  std::lock_guard<std::mutex> lk(m_);
  rules_.insert(rules_.begin(), {prefix, std::move(h)});
}

proc::RunResult FakeRunner::ok(std::string out) {
  proc::RunResult r;
  r.started = true;
  r.exit_code = 0;
  r.out = std::move(out);
  return r;
}

proc::RunResult FakeRunner::fail(int code, std::string out) {
  proc::RunResult r = ok(std::move(out));
  r.exit_code = code;
  return r;
}

proc::RunResult FakeRunner::not_found() {
  proc::RunResult r;
  r.started = false;
  r.error = "[Errno 2] No such file or directory";
  return r;
}

proc::RunResult FakeRunner::run(const proc::Argv& argv, const proc::RunOptions& opts) {
  Handler h;
  {
    std::lock_guard<std::mutex> lk(m_);
    calls_.push_back({argv, opts});
    for (auto& [prefix, handler] : rules_) {
      if (prefix.size() <= argv.size() && std::equal(prefix.begin(), prefix.end(), argv.begin())) {
        h = handler;
        break;
      }
    }
  }
  if (h) {
    proc::RunResult r = h(argv);
    if (r.started && r.error.empty() && !argv.empty() && r.exit_code == -1) r.exit_code = 0;
    if (!r.started && r.error.empty()) r.error = "[Errno 2] No such file or directory: '" + argv[0] + "'";
    return r;
  }
  return ok();
}

std::shared_ptr<proc::Child> FakeRunner::spawn(const proc::Argv& argv, const std::optional<proc::Env>& env,
                                               std::string& error) {
  std::lock_guard<std::mutex> lk(m_);
  spawned_.emplace_back(argv, env);
  if (fail_spawn) {
    error = "[Errno 2] No such file or directory: '" + (argv.empty() ? std::string() : argv[0]) + "'";
    return nullptr;
  }
  auto c = std::make_shared<FakeChild>(static_cast<int>(10000 + spawned_.size()));
  children_.push_back(c);
  return c;
}

std::vector<FakeRunner::Call> FakeRunner::calls() const {
  std::lock_guard<std::mutex> lk(m_);
  return calls_;
}

std::vector<proc::Argv> FakeRunner::argvs() const {
  std::lock_guard<std::mutex> lk(m_);
  std::vector<proc::Argv> out;
  for (auto& c : calls_) out.push_back(c.argv);
  return out;
}

std::vector<std::pair<proc::Argv, std::optional<proc::Env>>> FakeRunner::spawned() const {
  std::lock_guard<std::mutex> lk(m_);
  return spawned_;
}

void FakeRunner::finish_spawned() {
  std::lock_guard<std::mutex> lk(m_);
  for (auto& c : children_) static_cast<FakeChild*>(c.get())->running_ = false;
}

}  // namespace hw::test
