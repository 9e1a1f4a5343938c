// The order of password verifications, on an injected clock: fairness between clients, precedence
// of clients without failures, growing waits for failing ones, and the bounds of the queue.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/verify_scheduler.h"

namespace hw::control {
namespace {

using namespace std::chrono_literals;
using TimePoint = VerifyScheduler::TimePoint;

const ClientId OWNER{"uid:1000", "pid:10"};
const ClientId OWNER_OTHER_PROCESS{"uid:1000", "pid:11"};
const ClientId GUESSER_A{"uid:65534", "pid:20"};
const ClientId GUESSER_B{"uid:65534", "pid:21"};
const ClientId GUESSER_C{"uid:65534", "pid:22"};
const ClientId STRANGER{"uid:2000", "pid:30"};
// Guessers that share the owner's account.
const ClientId SHARED_A{"uid:1000", "pid:40"};
const ClientId SHARED_B{"uid:1000", "pid:41"};
const ClientId SHARED_C{"uid:1000", "pid:42"};

// One step of a scenario at `at` (milliseconds from the start).
struct Step {
  enum Op { Submit, Refused, Fail, Succeed, Picks, PicksNothing } op;
  ClientId client;
  long at;
  long wake = -1;      // PicksNothing: when the earliest waiting one may run (-1: none waits)
  std::string dropped;  // Submit: the process whose waiting request is dropped to make room
};

struct Case {
  const char* name;
  SchedulerOptions options;
  std::vector<Step> steps;
};

SchedulerOptions with(size_t per_process, size_t per_account, size_t total) {
  SchedulerOptions o;
  o.max_waiting_per_process = per_process;
  o.max_waiting_per_account = per_account;
  o.max_waiting = total;
  return o;
}

const std::vector<Case> CASES = {
    {"a clean account goes before a failing one that came first",
     {},
     {{Step::Fail, GUESSER_A, 0}, {Step::Submit, GUESSER_A, 100}, {Step::Submit, OWNER, 200},
      {Step::Picks, OWNER, 1500}, {Step::Picks, GUESSER_A, 1500}}},
    {"a clean account does not wait out the pause after someone else's failure",
     {},
     {{Step::Fail, GUESSER_A, 0}, {Step::Submit, GUESSER_A, 10}, {Step::Submit, OWNER, 20},
      {Step::Picks, OWNER, 20}, {Step::PicksNothing, {}, 30, 1000}, {Step::Picks, GUESSER_A, 1000}}},
    {"a stranger with no failure is not held by the pause either",
     {},
     {{Step::Fail, GUESSER_A, 0}, {Step::Submit, STRANGER, 1}, {Step::Picks, STRANGER, 1}}},
    {"a failing process waits the pause after its failure",
     {},
     {{Step::Fail, GUESSER_A, 0}, {Step::Submit, GUESSER_A, 100}, {Step::PicksNothing, {}, 500, 1000},
      {Step::Picks, GUESSER_A, 1000}}},
    {"the wait doubles with every failure and stops at the ceiling",
     {},
     {{Step::Fail, GUESSER_A, 0}, {Step::Fail, GUESSER_A, 1000}, {Step::Submit, GUESSER_A, 1000},
      {Step::PicksNothing, {}, 2999, 3000}, {Step::Picks, GUESSER_A, 3000},
      {Step::Fail, GUESSER_A, 3000}, {Step::Submit, GUESSER_A, 3000}, {Step::PicksNothing, {}, 3000, 7000},
      {Step::Fail, GUESSER_A, 7000}, {Step::Fail, GUESSER_A, 15000}, {Step::Fail, GUESSER_A, 31000},
      {Step::PicksNothing, {}, 31000, 47000}, {Step::Picks, GUESSER_A, 47000}}},
    {"the account's wait spans its processes: a new process of a failing account is not clean",
     {},
     {{Step::Fail, GUESSER_A, 0}, {Step::Fail, GUESSER_B, 1000}, {Step::Submit, GUESSER_C, 1000},
      {Step::PicksNothing, {}, 2000, 3000}, {Step::Picks, GUESSER_C, 3000}}},
    {"a success ends the wait",
     {},
     {{Step::Fail, OWNER, 0}, {Step::Fail, OWNER, 1000}, {Step::Succeed, OWNER, 3000},
      {Step::Submit, OWNER, 3000}, {Step::Picks, OWNER, 3000}}},
    {"a failure older than the memory is no longer recent",
     [] {
       SchedulerOptions o;
       o.forget_after = 60s;
       return o;
     }(),
     {{Step::Fail, GUESSER_A, 0}, {Step::Fail, GUESSER_A, 1}, {Step::Submit, GUESSER_A, 60001},
      {Step::Submit, OWNER, 60002}, {Step::Picks, GUESSER_A, 60002}}},
    {"equals take turns: the one served least recently goes first",
     {},
     {{Step::Submit, OWNER, 0}, {Step::Picks, OWNER, 0}, {Step::Succeed, OWNER, 0}, {Step::Submit, OWNER, 10},
      {Step::Submit, STRANGER, 20}, {Step::Picks, STRANGER, 30}, {Step::Picks, OWNER, 30}}},
    {"failing accounts take turns too, whatever their number of processes",
     {},
     {{Step::Fail, GUESSER_A, 0}, {Step::Fail, STRANGER, 0}, {Step::Submit, GUESSER_A, 10},
      {Step::Submit, GUESSER_B, 11}, {Step::Submit, STRANGER, 12}, {Step::Picks, GUESSER_B, 1000},
      {Step::Picks, STRANGER, 1000}, {Step::Picks, GUESSER_A, 1000}}},
    {"within a failing account a process with no failure goes first",
     {},
     {{Step::Fail, OWNER, 0}, {Step::Submit, OWNER, 10}, {Step::Submit, OWNER_OTHER_PROCESS, 20},
      {Step::Picks, OWNER_OTHER_PROCESS, 1000}, {Step::Picks, OWNER, 1000}}},
    {"a process gets only its share of the queue",
     with(2, 16, 64),
     {{Step::Submit, GUESSER_A, 0}, {Step::Submit, GUESSER_A, 1}, {Step::Refused, GUESSER_A, 2},
      {Step::Submit, GUESSER_B, 3}}},
    {"a full account makes room for a clean process of its own, not for more of the same",
     with(2, 2, 64),
     {{Step::Fail, GUESSER_A, 0}, {Step::Submit, GUESSER_A, 1}, {Step::Submit, GUESSER_A, 2},
      {Step::Submit, GUESSER_C, 3, -1, "pid:20"}, {Step::Fail, GUESSER_B, 4}, {Step::Refused, GUESSER_B, 5}}},
    {"a full account makes room for a process that has nothing waiting, before any has failed",
     with(2, 4, 64),
     {{Step::Fail, OWNER_OTHER_PROCESS, 0}, {Step::Submit, SHARED_A, 1}, {Step::Submit, SHARED_A, 2},
      {Step::Submit, SHARED_B, 3}, {Step::Submit, SHARED_B, 4},
      // The account is full of requests of processes that have not failed themselves: the
      // owner's first one still gets in, in place of the newest of a process with two waiting;
      // a process already waiting gets no second place, and every process keeps one.
      {Step::Submit, OWNER, 5, -1, "pid:41"}, {Step::Refused, SHARED_B, 6}, {Step::Submit, SHARED_C, 7, -1, "pid:40"},
      {Step::Refused, SHARED_C, 8}}},
    {"a full queue drops the worst waiting request for a clean client",
     with(2, 16, 3),
     {{Step::Fail, GUESSER_A, 0}, {Step::Fail, GUESSER_B, 0}, {Step::Submit, GUESSER_A, 1},
      {Step::Submit, GUESSER_B, 2}, {Step::Submit, GUESSER_B, 3}, {Step::Submit, OWNER, 4, -1, "pid:21"},
      {Step::Submit, STRANGER, 5, -1, "pid:21"}, {Step::Refused, GUESSER_A, 6}, {Step::Picks, OWNER, 6},
      {Step::Picks, STRANGER, 6}}},
};

std::string show(const std::optional<ClientId>& c) { return c ? c->account + "/" + c->process : "nothing"; }

TEST(VerifyScheduler, OrdersVerificationsFairly) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    VerifyScheduler s(c.options);
    const TimePoint t0 = TimePoint{} + 1000h;  // far from the clock's epoch, like a real steady clock
    std::map<VerifyScheduler::Ticket, ClientId> tickets;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const TimePoint now = t0 + std::chrono::milliseconds(st.at);
      switch (st.op) {
        case Step::Submit:
        case Step::Refused: {
          auto sub = s.submit(st.client, now);
          EXPECT_EQ(sub.ticket.has_value(), st.op == Step::Submit);
          if (sub.ticket) tickets[*sub.ticket] = st.client;
          std::string dropped;
          for (auto t : sub.dropped) {
            dropped += tickets.at(t).process;
            tickets.erase(t);
          }
          EXPECT_EQ(dropped, st.dropped);
          break;
        }
        case Step::Fail:
        case Step::Succeed:
          s.record(st.client, st.op == Step::Fail, now);
          break;
        case Step::Picks:
        case Step::PicksNothing: {
          auto pick = s.pick(now);
          std::optional<ClientId> got;
          if (pick.ticket) {
            got = tickets.at(*pick.ticket);
            tickets.erase(*pick.ticket);
          }
          EXPECT_EQ(show(got), st.op == Step::Picks ? show(st.client) : "nothing");
          if (st.op == Step::PicksNothing) {
            EXPECT_EQ(pick.wake_at.has_value(), st.wake >= 0);
            if (pick.wake_at && st.wake >= 0) EXPECT_EQ(*pick.wake_at, t0 + std::chrono::milliseconds(st.wake));
          }
          break;
        }
      }
    }
    EXPECT_EQ(s.waiting(), tickets.size());
  }
}

TEST(VerifyScheduler, KeepsABoundedMemoryOfClients) {
  SchedulerOptions o;
  o.max_remembered = 8;
  VerifyScheduler s(o);
  const TimePoint t0 = TimePoint{} + 1000h;
  // A guesser that comes from a new process every time: the account's standing survives while
  // the memory of single processes is bounded.
  for (int i = 0; i < 100; ++i) s.record({"uid:65534", "pid:" + std::to_string(100 + i)}, true, t0 + std::chrono::seconds(i));
  const TimePoint later = t0 + std::chrono::seconds(100);
  EXPECT_GT(s.not_before({"uid:65534", "pid:9999"}, later), later);  // still a failing account
  EXPECT_EQ(s.not_before(OWNER, later), TimePoint{});
  auto sub = s.submit(OWNER, later);
  ASSERT_TRUE(sub.ticket);
  EXPECT_EQ(s.pick(later).ticket, sub.ticket);
}

TEST(VerifyScheduler, ACancelledRequestIsNeverPicked) {
  VerifyScheduler s;
  const TimePoint t0 = TimePoint{} + 1000h;
  auto a = s.submit(OWNER, t0), b = s.submit(STRANGER, t0);
  ASSERT_TRUE(a.ticket && b.ticket);
  EXPECT_TRUE(s.cancel(*a.ticket));
  EXPECT_FALSE(s.cancel(*a.ticket));
  EXPECT_EQ(s.pick(t0).ticket, b.ticket);
  EXPECT_FALSE(s.pick(t0).ticket);
}

}  // namespace
}  // namespace hw::control
