#pragma once
// The order in which waiting password verifications run. No socket, no thread and no clock of its
// own: the server's password worker asks it what to verify next and tells it how each ended.
//
// A verification costs about a tenth of a second of CPU (PBKDF2), so their total rate must stay
// bounded, yet a flood of wrong guesses must not keep the owner out. Clients are told apart by
// account first and process second (what the kernel says about the connecting socket), and
//  - a client whose account has no recent failure goes before every client whose account has one,
//    and does not wait for the pause that follows someone else's failure;
//  - after a failure a client's account and process each wait longer for their next turn
//    (doubling up to a ceiling), and after anyone's failure the failing clients wait the pause;
//  - between clients of equal standing the one served least recently goes first;
//  - each process and each account may have only a few verifications waiting; past that, and when
//    the whole queue is full, the worst-standing client's newest request is dropped, and among
//    equals the one of the process with the most requests waiting (so a process that has not
//    failed yet, the owner's among guessers of the same account, still gets its turn).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace hw::control {

struct ClientId {
  std::string account;  // "uid:1000", a SID; "unknown" when the platform does not say
  std::string process;  // "pid:1234"; "conn:N" when the process is unknown
  bool operator==(const ClientId&) const = default;
};

struct SchedulerOptions {
  std::chrono::milliseconds failure_pause{1000};  // after any failure, for clients with failures
  std::chrono::milliseconds max_backoff{16000};   // ceiling of one client's growing wait
  std::chrono::milliseconds forget_after{600000}; // a failure older than this is no longer recent
  size_t max_waiting_per_process = 2;
  size_t max_waiting_per_account = 16;
  size_t max_waiting = 64;
  size_t max_remembered = 4096;  // standings kept (accounts and processes); idle ones go first
};

class VerifyScheduler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Ticket = std::uint64_t;

  explicit VerifyScheduler(SchedulerOptions options = {});

  struct Submitted {
    std::optional<Ticket> ticket;  // none: refused at once
    std::vector<Ticket> dropped;   // waiting tickets dropped to make room (refuse them too)
  };
  // Queues one verification for `client`.
  Submitted submit(const ClientId& client, TimePoint now);

  struct Pick {
    std::optional<Ticket> ticket;     // run this one now (it leaves the queue)
    std::optional<TimePoint> wake_at; // else: when the earliest waiting one may run
  };
  Pick pick(TimePoint now);

  // How the picked verification of `client` ended.
  void record(const ClientId& client, bool failed, TimePoint now);

  // Drops a waiting ticket (its connection went away); false when it was not waiting.
  bool cancel(Ticket ticket);

  // Drops the worst-standing waiting ticket (to make room for a new connection).
  std::optional<Ticket> drop_worst(TimePoint now);

  size_t waiting() const { return queue_.size(); }

  // The time before which `client` is not served (for tests and the bench).
  TimePoint not_before(const ClientId& client, TimePoint now) const { return eligible_at(client, now); }

 private:
  struct Standing {
    int streak = 0;            // failures since the last success
    TimePoint last_failure{};
    TimePoint last_served{};   // least recently served goes first among equals
    TimePoint last_seen{};
  };
  struct Waiting {
    Ticket ticket;
    ClientId client;
  };

  bool recent(const Standing& s, TimePoint now) const;
  TimePoint eligible_at(const ClientId& client, TimePoint now) const;
  Standing& standing(std::map<std::string, Standing>& m, const std::string& key, TimePoint now);
  const Standing* find(const std::map<std::string, Standing>& m, const std::string& key) const;
  // Larger is worse: the first to drop.
  using Badness = std::tuple<int, int, int, int, size_t, Ticket>;
  Badness badness(const ClientId& client, Ticket ticket, TimePoint now) const;
  // The waiting ticket (index in queue_) that is worst, among those `in` accepts.
  template <class Pred>
  std::optional<size_t> worst(Pred in, TimePoint now) const;
  void forget_idle(std::map<std::string, Standing>& m, TimePoint now);

  SchedulerOptions options_;
  Ticket next_ticket_ = 1;
  std::vector<Waiting> queue_;
  std::map<std::string, Standing> accounts_;
  std::map<std::string, Standing> processes_;  // keyed by account + process
  TimePoint last_failure_{};
  bool any_failure_ = false;
};

}  // namespace hw::control
