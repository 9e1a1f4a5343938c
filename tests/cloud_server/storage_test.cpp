// The storage suite: every case runs on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backends.h"
#include "cloud_server/storage/storage.h"

namespace hw::cloud_server::test {
namespace {

constexpr std::int64_t T0 = 1'800'000'000;  // a fixed "now"
constexpr std::int64_t DAY = 86400;

class StorageTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    HW_REQUIRE_BACKEND(*db_);
    st_ = db_->open();
  }

  Owner owner(const std::string& email) {
    auto o = st_->create_owner(email, "hash", T0);
    EXPECT_TRUE(o.has_value());
    return *o;
  }

  NewPairing new_pairing(const std::string& code, const std::string& address = "192.0.2.1",
                         std::int64_t now = T0) {
    NewPairing p;
    p.device_code_hash = "dc-" + code + "-" + std::to_string(now) + address;
    p.user_code = code;
    p.name = "laptop";
    p.platform = "linux";
    p.agent_version = "1.4.1";
    p.address = address;
    p.requested_at = now;
    p.expires_at = now + 900;
    return p;
  }

  // An owner's linked device with a token hash: pairing approved and collected.
  Device linked_device(std::int64_t owner_id, const std::string& code, const std::string& token_hash) {
    auto p = create(new_pairing(code));
    EXPECT_TRUE(p.has_value());
    auto a = st_->approve_pairing(p->id, owner_id, std::nullopt, T0 + 1);
    EXPECT_EQ(a.outcome, Outcome::ok);
    auto r = st_->collect_token(p->device_code_hash, token_hash, T0 + 2);
    EXPECT_EQ(r.outcome, TokenPoll::issued);
    return *r.device;
  }

  NewCommand policy_command(const std::string& nonce, std::int64_t expires_at, Json payload = nullptr) {
    NewCommand c;
    c.action = "set_policy";
    c.nonce = nonce;
    c.expires_at = expires_at;
    c.payload = payload.is_null() ? Json{{"weekday", {{"DAILY_LIMIT_HOURS", 2}}}} : payload;
    c.mac = std::string(64, 'a');
    return c;
  }

  std::optional<Pairing> create(const NewPairing& p, std::int64_t max_pending = 100) {
    return st_->create_pairing(p, max_pending).pairing;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Storage> st_;
};

TEST_P(StorageTest, OwnersAreUniqueByEmailAndFoundByEmailOrId) {
  const Owner a = owner("a@example.org");
  EXPECT_FALSE(st_->create_owner("a@example.org", "other", T0).has_value());
  EXPECT_EQ(st_->find_owner_by_email("a@example.org")->id, a.id);
  EXPECT_EQ(st_->find_owner(a.id)->email, "a@example.org");
  EXPECT_FALSE(st_->find_owner_by_email("b@example.org").has_value());
  EXPECT_FALSE(st_->find_owner(a.id + 1000).has_value());
  st_->set_owner_password(a.id, "new-hash");
  EXPECT_EQ(st_->find_owner(a.id)->password_hash, "new-hash");
  EXPECT_EQ(st_->count_owners(), 1);
}

TEST_P(StorageTest, SessionsSlideTheirIdleExpiryAndEndWhenIdleOrDeleted) {
  const Owner a = owner("a@example.org");
  st_->create_session({"h1", a.id, "csrf1", T0, T0, T0 + 100});
  st_->create_session({"h2", a.id, "csrf2", T0, T0, T0 + 100});
  auto s = st_->touch_session("h1", T0 + 50, 100);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->expires_at, T0 + 150);
  EXPECT_EQ(s->csrf_token, "csrf1");
  EXPECT_TRUE(st_->touch_session("h1", T0 + 149, 100).has_value());  // moved by the touch
  EXPECT_FALSE(st_->touch_session("h2", T0 + 100, 100).has_value());  // idle past its expiry
  EXPECT_FALSE(st_->touch_session("unknown", T0, 100).has_value());
  st_->delete_session("h1");
  EXPECT_FALSE(st_->touch_session("h1", T0 + 150, 100).has_value());
}

// Counted in the database: two instances on one database share one count.
TEST_P(StorageTest, RateLimitsCountAcrossInstancesPerFixedWindow) {
  auto second = db_->open();
  struct Step {
    Storage* via;
    std::int64_t at;
    bool allowed;
    std::int64_t retry_after;
  };
  const std::int64_t w = T0 - (T0 % 60);  // the window [w, w + 60)
  const std::vector<Step> steps = {
      {st_.get(), w + 1, true, 0},    {second.get(), w + 2, true, 0}, {st_.get(), w + 3, true, 0},
      {second.get(), w + 10, false, 50}, {st_.get(), w + 59, false, 1},
      {second.get(), w + 60, true, 0},  // a new window
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const RateDecision d = steps[i].via->hit("login:a@example.org", 60, 3, steps[i].at);
    EXPECT_EQ(d.allowed, steps[i].allowed) << "step " << i;
    EXPECT_EQ(d.retry_after, steps[i].retry_after) << "step " << i;
  }
  EXPECT_TRUE(st_->hit("login:other", 60, 3, w + 10).allowed);  // keys count apart
}

TEST_P(StorageTest, RateLimitLosesNoHitUnderConcurrentInstances) {
  auto second = db_->open();
  constexpr int PER_THREAD = 25;
  std::atomic<int> allowed{0};
  auto run = [&](Storage* s) {
    for (int i = 0; i < PER_THREAD; ++i)
      if (s->hit("guess:192.0.2.9", 3600, 30, T0).allowed) ++allowed;
  };
  std::thread a(run, st_.get()), b(run, second.get());
  a.join();
  b.join();
  EXPECT_EQ(allowed.load(), 30);
  EXPECT_EQ(st_->hit("guess:192.0.2.9", 3600, 30, T0).count, 2 * PER_THREAD + 1);
}

TEST_P(StorageTest, UserCodesAreUniqueAmongLivePendingPairings) {
  ASSERT_TRUE(create(new_pairing("BCDFGHJK")).has_value());
  EXPECT_FALSE(create(new_pairing("BCDFGHJK", "192.0.2.2")).has_value());
  // Once the first has expired its code is free again, and the lookup finds the live one.
  auto later = create(new_pairing("BCDFGHJK", "192.0.2.2", T0 + 900));
  ASSERT_TRUE(later.has_value());
  auto found = st_->find_pairing_by_user_code("BCDFGHJK", T0 + 901);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, later->id);
  EXPECT_EQ(found->state, PAIRING_PENDING);
  EXPECT_EQ(st_->find_pairing_by_device_code(new_pairing("BCDFGHJK").device_code_hash, T0 + 901)->state,
            PAIRING_EXPIRED);
  EXPECT_FALSE(st_->find_pairing_by_user_code("ZZZZZZZZ", T0).has_value());
}

TEST_P(StorageTest, PendingPairingsAreCountedPerAddressWhileLive) {
  for (const char* code : {"BBBBBBBB", "CCCCCCCC", "DDDDDDDD"}) create(new_pairing(code, "192.0.2.7"));
  create(new_pairing("FFFFFFFF", "192.0.2.8"));
  EXPECT_EQ(st_->count_pending_pairings("192.0.2.7", T0 + 10), 3);
  EXPECT_EQ(st_->count_pending_pairings("192.0.2.8", T0 + 10), 1);
  EXPECT_EQ(st_->count_pending_pairings("192.0.2.7", T0 + 900), 0);  // expired
}

TEST_P(StorageTest, ThePendingCapPerAddressHoldsUnderConcurrentRequests) {
  EXPECT_EQ(st_->create_pairing(new_pairing("BBBBBBBB", "192.0.2.7"), 1).outcome, PairingCreate::Outcome::created);
  EXPECT_EQ(st_->create_pairing(new_pairing("CCCCCCCC", "192.0.2.7"), 1).outcome, PairingCreate::Outcome::address_full);
  EXPECT_EQ(st_->create_pairing(new_pairing("BBBBBBBB", "192.0.2.8"), 1).outcome, PairingCreate::Outcome::code_taken);

  auto second = db_->open();
  constexpr int THREADS = 4, EACH = 4, CAP = 5;
  std::atomic<int> created{0};
  std::barrier sync_point(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      Storage* via = t % 2 ? second.get() : st_.get();
      sync_point.arrive_and_wait();
      for (int i = 0; i < EACH; ++i) {
        std::string code = "DDDDDD";
        code += "BCDFGHJKLMNPQRSTVWXZ"[t];
        code += "BCDFGHJKLMNPQRSTVWXZ"[i];
        NewPairing p = new_pairing(code, "192.0.2.99");
        if (via->create_pairing(p, CAP).outcome == PairingCreate::Outcome::created) ++created;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created.load(), CAP);
  EXPECT_EQ(st_->count_pending_pairings("192.0.2.99", T0 + 1), CAP);
}

TEST_P(StorageTest, TokenPollFollowsThePairingsLife) {
  const Owner a = owner("a@example.org");
  auto p = *create(new_pairing("BCDFGHJK"));
  auto q = *create(new_pairing("CDFGHJKL"));
  auto late = *create(new_pairing("DFGHJKLM"));
  EXPECT_EQ(st_->collect_token(p.device_code_hash, "t1", T0 + 5).outcome, TokenPoll::pending);
  EXPECT_EQ(st_->collect_token("no such code", "t1", T0 + 5).outcome, TokenPoll::unknown);

  auto approved = st_->approve_pairing(p.id, a.id, std::string("Kid's laptop"), T0 + 10);
  ASSERT_EQ(approved.outcome, Outcome::ok);
  EXPECT_EQ(approved.device->name, "Kid's laptop");
  EXPECT_EQ(approved.device->owner_id, a.id);
  EXPECT_EQ(approved.pairing->state, PAIRING_APPROVED);

  auto issued = st_->collect_token(p.device_code_hash, "token-hash-1", T0 + 15);
  ASSERT_EQ(issued.outcome, TokenPoll::issued);
  EXPECT_EQ(issued.device->id, approved.device->id);
  EXPECT_EQ(st_->find_device_by_token("token-hash-1")->id, approved.device->id);
  // Collected once: a second poll, even with the right code, gets nothing.
  EXPECT_EQ(st_->collect_token(p.device_code_hash, "token-hash-2", T0 + 16).outcome, TokenPoll::expired);
  EXPECT_FALSE(st_->find_device_by_token("token-hash-2").has_value());

  ASSERT_EQ(st_->deny_pairing(q.id, a.id, T0 + 10).outcome, Outcome::ok);
  EXPECT_EQ(st_->collect_token(q.device_code_hash, "t", T0 + 20).outcome, TokenPoll::denied);
  EXPECT_EQ(st_->approve_pairing(q.id, a.id, std::nullopt, T0 + 21).outcome, Outcome::conflict);

  EXPECT_EQ(st_->collect_token(late.device_code_hash, "t", T0 + 900).outcome, TokenPoll::expired);
  EXPECT_EQ(st_->approve_pairing(late.id, a.id, std::nullopt, T0 + 900).outcome, Outcome::conflict);
  EXPECT_EQ(st_->approve_pairing(late.id + 1000, a.id, std::nullopt, T0).outcome, Outcome::not_found);
}

// Two instances deciding one pairing at the same moment: exactly one wins, one device exists.
TEST_P(StorageTest, ConcurrentApprovalsOfOnePairingHaveOneWinner) {
  auto second = db_->open();
  const Owner a = owner("a@example.org");
  const Owner b = owner("b@example.org");
  constexpr int ROUNDS = 12;
  for (int round = 0; round < ROUNDS; ++round) {
    std::string code = "BBBBBBB";
    code += "BCDFGHJKLMNPQRSTVWXZ"[round];
    auto p = *create(new_pairing(code));
    std::barrier sync_point(2);
    ApprovalResult ra, rb;
    std::thread ta([&] {
      sync_point.arrive_and_wait();
      ra = st_->approve_pairing(p.id, a.id, std::nullopt, T0 + 1);
    });
    std::thread tb([&] {
      sync_point.arrive_and_wait();
      rb = second->approve_pairing(p.id, b.id, std::nullopt, T0 + 1);
    });
    ta.join();
    tb.join();
    const int wins = (ra.outcome == Outcome::ok) + (rb.outcome == Outcome::ok);
    EXPECT_EQ(wins, 1) << "round " << round;
    EXPECT_EQ((ra.outcome == Outcome::conflict) + (rb.outcome == Outcome::conflict), 1) << "round " << round;
  }
  EXPECT_EQ(st_->list_devices(a.id).size() + st_->list_devices(b.id).size(), static_cast<size_t>(ROUNDS));
}

TEST_P(StorageTest, ConcurrentTokenPollsCollectOnce) {
  auto second = db_->open();
  const Owner a = owner("a@example.org");
  auto p = *create(new_pairing("BCDFGHJK"));
  st_->approve_pairing(p.id, a.id, std::nullopt, T0 + 1);
  std::barrier sync_point(2);
  TokenPollResult ra, rb;
  std::thread ta([&] {
    sync_point.arrive_and_wait();
    ra = st_->collect_token(p.device_code_hash, "ha", T0 + 2);
  });
  std::thread tb([&] {
    sync_point.arrive_and_wait();
    rb = second->collect_token(p.device_code_hash, "hb", T0 + 2);
  });
  ta.join();
  tb.join();
  EXPECT_EQ((ra.outcome == TokenPoll::issued) + (rb.outcome == TokenPoll::issued), 1);
  EXPECT_EQ((ra.outcome == TokenPoll::expired) + (rb.outcome == TokenPoll::expired), 1);
  const std::string winner = ra.outcome == TokenPoll::issued ? "ha" : "hb";
  const std::string loser = ra.outcome == TokenPoll::issued ? "hb" : "ha";
  EXPECT_TRUE(st_->find_device_by_token(winner).has_value());
  EXPECT_FALSE(st_->find_device_by_token(loser).has_value());
}

SyncBatch sample_batch() {
  SyncBatch b;
  b.status = Json{{"paused", false}, {"ntp_state", "synced"}, {"policy", {{"mode", "normal"}}}};
  b.address = "198.51.100.4";
  b.usage_days = {{"2027-01-15", "Europe/Berlin", 3600, 7200, "weekday", true},
                  {"2027-01-14", "Europe/Berlin", 5000, std::nullopt, std::nullopt, false}};
  b.app_days = {{"2027-01-15", "firefox", "/usr/bin/firefox", 1200}, {"2027-01-15", "firefox", "", 30},
                {"2027-01-15", "code", "/usr/bin/code", 2400}};
  b.domain_days = {{"2027-01-15", "example.org", 40, 0}, {"2027-01-15", "ads.example", 12, 12}};
  b.events = {{0, "agent_linked-2027-01-15T08:00:00Z", "agent_linked", "2027-01-15T08:00:00Z", nullptr, 0},
              {0, "paused-2027-01-15T09:00:00Z", "paused", "2027-01-15T09:00:00Z", Json{{"by", "remote unlock"}}, 0}};
  return b;
}

// Resends are normal: the same body twice leaves the same rows; a later total replaces, never adds.
TEST_P(StorageTest, IngestIsIdempotentAndTotalsReplace) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  SyncBatch b = sample_batch();
  EXPECT_EQ(st_->sync_device(d.id, b, T0 + 60).events_added, 2);
  EXPECT_EQ(st_->sync_device(d.id, b, T0 + 120).events_added, 0);

  auto usage = st_->usage_days(a.id, d.id, "2027-01-01", "2027-01-31");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].date, "2027-01-14");  // oldest first
  EXPECT_EQ(usage[1].used_seconds, 3600);
  EXPECT_EQ(usage[1].limit_seconds, 7200);
  EXPECT_FALSE(usage[0].limit_seconds.has_value());
  EXPECT_EQ(st_->app_days(a.id, d.id, "2027-01-15").size(), 3u);
  EXPECT_EQ(st_->domain_days(a.id, d.id, "2027-01-15", 500).size(), 2u);
  EXPECT_EQ(st_->events(a.id, d.id, std::nullopt, 200).size(), 2u);

  b.usage_days[0].used_seconds = 4000;
  b.app_days[2].seconds = 2500;
  b.domain_days[0].queries = 41;
  b.events.push_back({0, "resumed-x", "resumed", "2027-01-15T10:00:00Z", nullptr, 0});
  EXPECT_EQ(st_->sync_device(d.id, b, T0 + 180).events_added, 1);
  usage = st_->usage_days(a.id, d.id, "2027-01-15", "2027-01-15");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].used_seconds, 4000);
  auto apps = st_->app_days(a.id, d.id, "2027-01-15");
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].app, "code");  // most seconds first
  EXPECT_EQ(apps[0].seconds, 2500);
  auto domains = st_->domain_days(a.id, d.id, "2027-01-15", 1);
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].queries, 41);
  auto events = st_->events(a.id, d.id, std::nullopt, 200);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "resumed");  // newest first
  EXPECT_EQ(events[1].detail, (Json{{"by", "remote unlock"}}));
  EXPECT_EQ(st_->events(a.id, d.id, events[1].id, 200).size(), 1u);

  auto dev = st_->get_device(a.id, d.id);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->last_seen_at, T0 + 180);
  EXPECT_EQ(dev->last_address, "198.51.100.4");
  EXPECT_EQ(dev->status["ntp_state"], "synced");
  ASSERT_TRUE(dev->today.has_value());
  EXPECT_EQ(dev->today->date, "2027-01-15");
  EXPECT_EQ(dev->time_zone, "Europe/Berlin");
}

// A body as big as the machine sends (hundreds of rows, written in chunks) and one that names a
// row twice (the last figure counts; no statement touches a row twice).
TEST_P(StorageTest, BigBodiesAndRepeatedRowsInOneBody) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  SyncBatch b;
  for (int i = 0; i < 250; ++i) b.domain_days.push_back({"2027-01-15", "d" + std::to_string(i) + ".example", i, 0});
  for (int i = 0; i < 120; ++i) b.app_days.push_back({"2027-01-15", "app" + std::to_string(i), "", i + 1});
  b.app_days.push_back({"2027-01-15", "app0", "", 999});  // app0 again: the later total wins
  b.usage_days = {{"2027-01-15", "UTC", 10, std::nullopt, std::nullopt, true},
                  {"2027-01-15", "UTC", 20, std::nullopt, std::nullopt, true}};
  for (int i = 0; i < 205; ++i) b.events.push_back({0, "e" + std::to_string(i % 150), "paused", "x", nullptr, 0});
  EXPECT_EQ(st_->sync_device(d.id, b, T0 + 60).events_added, 150);
  EXPECT_EQ(st_->domain_days(a.id, d.id, "2027-01-15", 500).size(), 250u);
  const auto apps = st_->app_days(a.id, d.id, "2027-01-15");
  ASSERT_EQ(apps.size(), 120u);
  EXPECT_EQ(apps[0].app, "app0");
  EXPECT_EQ(apps[0].seconds, 999);
  const auto usage = st_->usage_days(a.id, d.id, "2027-01-15", "2027-01-15");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].used_seconds, 20);
  EXPECT_EQ(st_->sync_device(d.id, b, T0 + 120).events_added, 0);
  EXPECT_EQ(st_->events(a.id, d.id, std::nullopt, 500).size(), 150u);
}

// An owner sees only their own machines: every owner-side call with another owner's device
// answers as if it did not exist.
TEST_P(StorageTest, AnotherOwnersDeviceLooksAbsent) {
  const Owner a = owner("a@example.org");
  const Owner b = owner("b@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  st_->sync_device(d.id, sample_batch(), T0 + 60);
  auto queued = st_->queue_command(a.id, d.id, policy_command("nonce-aaaaaaaaaaaa", T0 + 3600), T0 + 60);
  ASSERT_EQ(queued.outcome, Outcome::ok);

  EXPECT_FALSE(st_->get_device(b.id, d.id).has_value());
  EXPECT_TRUE(st_->list_devices(b.id).empty());
  EXPECT_TRUE(st_->usage_days(b.id, d.id, "2000-01-01", "2100-01-01").empty());
  EXPECT_TRUE(st_->app_days(b.id, d.id, "2027-01-15").empty());
  EXPECT_TRUE(st_->domain_days(b.id, d.id, "2027-01-15", 500).empty());
  EXPECT_TRUE(st_->events(b.id, d.id, std::nullopt, 200).empty());
  EXPECT_TRUE(st_->list_commands(b.id, d.id, 50).empty());
  EXPECT_FALSE(st_->get_command(b.id, d.id, queued.command->id).has_value());
  EXPECT_EQ(st_->cancel_command(b.id, d.id, queued.command->id, T0).outcome, Outcome::not_found);
  EXPECT_EQ(st_->queue_command(b.id, d.id, policy_command("nonce-bbbbbbbbbbbb", T0 + 3600), T0).outcome,
            Outcome::not_found);
  EXPECT_FALSE(st_->revoke_device(b.id, d.id, T0));
  EXPECT_FALSE(st_->rename_device(b.id, d.id, "mine now"));
  // ... and nothing of it changed.
  EXPECT_FALSE(st_->get_device(a.id, d.id)->revoked);
  EXPECT_EQ(st_->get_command(a.id, d.id, queued.command->id)->state, COMMAND_QUEUED);
}

TEST_P(StorageTest, RevokedDeviceKeepsNoLiveCommandsAndIngestsNothing) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  auto c = st_->queue_command(a.id, d.id, policy_command("nonce-aaaaaaaaaaaa", T0 + 3600), T0);
  ASSERT_TRUE(st_->revoke_device(a.id, d.id, T0 + 5));
  EXPECT_TRUE(st_->revoke_device(a.id, d.id, T0 + 6));  // removing twice is still done
  EXPECT_TRUE(st_->find_device_by_token("tok")->revoked);
  const SyncResult r = st_->sync_device(d.id, sample_batch(), T0 + 10);
  EXPECT_FALSE(r.device_live);
  EXPECT_TRUE(r.commands.empty());
  EXPECT_TRUE(st_->events(a.id, d.id, std::nullopt, 10).empty());
  auto cmd = st_->get_command(a.id, d.id, c.command->id);
  EXPECT_EQ(cmd->state, COMMAND_CANCELLED);
  EXPECT_FALSE(cmd->mac.has_value());
}

// The command life: delivered at least once, resent until acknowledged, never after expiry; the
// ack decides the state and erases the MAC.
TEST_P(StorageTest, AcknowledgementsMoveCommandsAndEraseTheirMac) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  struct Case {
    std::string result;
    int deliveries;  // syncs that carried the command before the ack
    const char* state;
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {"ok", 1, COMMAND_APPLIED, std::nullopt},
      {"rejected: replayed nonce", 2, COMMAND_APPLIED, "probably applied earlier"},
      {"rejected: replayed nonce", 1, COMMAND_REJECTED, std::nullopt},
      {"rejected: exceeds caps", 2, COMMAND_REJECTED, std::nullopt},
      {"rejected: bad signature", 1, COMMAND_REJECTED, std::nullopt},
      {"error: disk full", 1, COMMAND_FAILED, std::nullopt},
  };
  std::int64_t now = T0 + 100;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    auto q = st_->queue_command(a.id, d.id, policy_command("nonce-case-" + std::to_string(i) + "-xxxxxx", now + 3600),
                                now);
    ASSERT_EQ(q.outcome, Outcome::ok);
    EXPECT_EQ(q.command->state, COMMAND_QUEUED);
    for (int n = 0; n < k.deliveries; ++n) {
      const SyncResult r = st_->sync_device(d.id, SyncBatch{}, now += 60);
      ASSERT_EQ(r.commands.size(), 1u) << i;
      EXPECT_EQ(r.commands[0].id, q.command->id);
      EXPECT_EQ(r.commands[0].mac, std::string(64, 'a'));
      EXPECT_EQ(r.commands[0].delivery_count, n + 1);
    }
    SyncBatch ack;
    ack.acks = {{q.command->id, k.result}};
    const SyncResult after = st_->sync_device(d.id, ack, now += 60);
    EXPECT_TRUE(after.commands.empty()) << "acknowledged command sent again: " << k.result;
    EXPECT_EQ(after.acks_applied, 1);
    auto c = st_->get_command(a.id, d.id, q.command->id);
    EXPECT_EQ(c->state, k.state) << k.result;
    EXPECT_EQ(c->note, k.note) << k.result;
    EXPECT_EQ(c->result, k.result);
    EXPECT_EQ(c->acked_at, now);
    EXPECT_EQ(c->delivered_at.has_value(), true);
    EXPECT_FALSE(c->mac.has_value()) << "MAC kept after the ack: " << k.result;
    // A repeated ack (the machine resends after a lost reply) changes nothing.
    EXPECT_EQ(st_->sync_device(d.id, ack, now += 60).acks_applied, 0);
    EXPECT_EQ(st_->get_command(a.id, d.id, q.command->id)->state, k.state);
  }
}

TEST_P(StorageTest, AcksForUndeliveredOrForeignCommandsAreIgnored) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  const Device e = linked_device(a.id, "CDFGHJKL", "tok2");
  auto mine = st_->queue_command(a.id, d.id, policy_command("nonce-mine-xxxxxxxx", T0 + 3600), T0);
  SyncBatch b;
  b.acks = {{mine.command->id, "ok"}, {999999, "ok"}};
  EXPECT_EQ(st_->sync_device(e.id, b, T0 + 1).acks_applied, 0);  // another device's command
  EXPECT_EQ(st_->get_command(a.id, d.id, mine.command->id)->state, COMMAND_QUEUED);
  const SyncResult r = st_->sync_device(d.id, b, T0 + 2);  // not delivered yet: the ack is ignored, then it goes out
  EXPECT_EQ(r.acks_applied, 0);
  ASSERT_EQ(r.commands.size(), 1u);
}

TEST_P(StorageTest, CommandsAreNeverDeliveredAtOrAfterTheirExpiry) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  auto q = st_->queue_command(a.id, d.id, policy_command("nonce-exp-xxxxxxxxx", T0 + 100), T0);
  EXPECT_EQ(st_->sync_device(d.id, {}, T0 + 99).commands.size(), 1u);
  EXPECT_TRUE(st_->sync_device(d.id, {}, T0 + 100).commands.empty());
  auto c = st_->get_command(a.id, d.id, q.command->id);
  EXPECT_EQ(c->state, COMMAND_EXPIRED);
  EXPECT_FALSE(c->mac.has_value());
  // A late ack for a command delivered before its expiry still records what the machine did.
  SyncBatch ack;
  ack.acks = {{q.command->id, "ok"}};
  st_->sync_device(d.id, ack, T0 + 200);
  EXPECT_EQ(st_->get_command(a.id, d.id, q.command->id)->state, COMMAND_APPLIED);
}

TEST_P(StorageTest, AtMostTheLimitIsDeliveredOldestFirst) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i)
    ids.push_back(
        st_->queue_command(a.id, d.id, policy_command("nonce-many-" + std::to_string(100 + i) + "xxxx", T0 + 3600), T0)
            .command->id);
  const SyncResult r = st_->sync_device(d.id, {}, T0 + 1);
  ASSERT_EQ(r.commands.size(), static_cast<size_t>(MAX_COMMANDS_PER_SYNC));
  for (size_t i = 0; i < r.commands.size(); ++i) EXPECT_EQ(r.commands[i].id, ids[i]);
}

TEST_P(StorageTest, NoncesAreUniquePerDeviceAndCancellationEndsDelivery) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  const Device e = linked_device(a.id, "CDFGHJKL", "tok2");
  auto q = st_->queue_command(a.id, d.id, policy_command("nonce-same-xxxxxxxx", T0 + 3600), T0);
  EXPECT_EQ(st_->queue_command(a.id, d.id, policy_command("nonce-same-xxxxxxxx", T0 + 3600), T0).outcome,
            Outcome::conflict);
  EXPECT_EQ(st_->queue_command(a.id, e.id, policy_command("nonce-same-xxxxxxxx", T0 + 3600), T0).outcome,
            Outcome::ok);
  ASSERT_EQ(st_->sync_device(d.id, {}, T0 + 1).commands.size(), 1u);
  auto cancelled = st_->cancel_command(a.id, d.id, q.command->id, T0 + 2);
  ASSERT_EQ(cancelled.outcome, Outcome::ok);
  EXPECT_EQ(cancelled.command->state, COMMAND_CANCELLED);
  EXPECT_FALSE(cancelled.command->mac.has_value());
  EXPECT_TRUE(st_->sync_device(d.id, {}, T0 + 3).commands.empty());
  EXPECT_EQ(st_->cancel_command(a.id, d.id, q.command->id, T0 + 4).outcome, Outcome::conflict);
  EXPECT_EQ(st_->cancel_command(a.id, d.id, q.command->id + 1000, T0 + 4).outcome, Outcome::not_found);
}

TEST_P(StorageTest, HeldCommandsWaitForTheirTimeAndARestoreIsDroppedWhenThePolicyChanged) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  const Json strict = {{"weekday", {{"DAILY_LIMIT_HOURS", 1}}}, {"weekend", {{"DAILY_LIMIT_HOURS", 2}}}};
  const Json relaxed = {{"weekday", {{"DAILY_LIMIT_HOURS", 3}}}, {"weekend", {{"DAILY_LIMIT_HOURS", 4}}}};
  for (bool changed_on_machine : {false, true}) {
    const std::string tag = changed_on_machine ? "changed" : "same";
    auto base = st_->queue_command(a.id, d.id, policy_command("nonce-base-" + tag + "-xxxxx", T0 + 9000, strict), T0);
    NewCommand restore = policy_command("nonce-restore-" + tag + "-xx", T0 + 9000, relaxed);
    restore.not_before = T0 + 5000;
    restore.restore_of = base.command->id;
    auto held = st_->queue_command(a.id, d.id, restore, T0);
    ASSERT_EQ(held.outcome, Outcome::ok);
    EXPECT_EQ(held.command->state, COMMAND_HELD);

    auto first = st_->sync_device(d.id, {}, T0 + 10);
    ASSERT_EQ(first.commands.size(), 1u);  // the base only
    EXPECT_EQ(first.commands[0].id, base.command->id);
    SyncBatch report;
    report.acks = {{base.command->id, "ok"}};
    // The machine's policy with members in another order counts as the same.
    Json reported = changed_on_machine ? Json{{"weekend", {{"DAILY_LIMIT_HOURS", 2}}}, {"weekday", {{"DAILY_LIMIT_HOURS", 9}}}}
                                       : Json{{"weekend", {{"DAILY_LIMIT_HOURS", 2}}}, {"weekday", {{"DAILY_LIMIT_HOURS", 1}}}};
    report.status = Json{{"policy", reported}};
    EXPECT_TRUE(st_->sync_device(d.id, report, T0 + 70).commands.empty());
    const SyncResult at_time = st_->sync_device(d.id, {}, T0 + 5000);
    auto c = st_->get_command(a.id, d.id, held.command->id);
    if (changed_on_machine) {
      EXPECT_TRUE(at_time.commands.empty());
      EXPECT_EQ(c->state, COMMAND_CANCELLED);
      EXPECT_EQ(c->note, "policy changed on the machine");
    } else {
      ASSERT_EQ(at_time.commands.size(), 1u);
      EXPECT_EQ(at_time.commands[0].id, held.command->id);
      EXPECT_EQ(c->state, COMMAND_DELIVERED);
      SyncBatch done;
      done.acks = {{held.command->id, "ok"}};
      st_->sync_device(d.id, done, T0 + 5060);
    }
  }
  NewCommand bad = policy_command("nonce-bad-restore-xx", T0 + 9000);
  bad.restore_of = 424242;
  EXPECT_EQ(st_->queue_command(a.id, d.id, bad, T0).outcome, Outcome::invalid);
}

// A waiting signed command is stale once the machine reports another salt, or none; the mark is
// the server's, read back by any client, and only for commands still waiting.
TEST_P(StorageTest, WaitingCommandsSignedWithAnOldSaltAreMarkedStale) {
  const Owner a = owner("a@example.org");
  const std::string s1 = "00112233445566778899aabbccddeeff";
  const std::string s2 = "ffeeddccbbaa99887766554433221100";
  struct Case {
    const char* name;
    std::optional<std::string> signed_salt;
    Json reported;               // the machine's status after queueing; null: it never reported
    const char* life;            // "queued", "held", "delivered" or "applied"
    bool stale;
  };
  const Json with_s1 = {{"control_salt", s1}, {"control_iterations", 1000}};
  const Json with_s2 = {{"control_salt", s2}, {"control_iterations", 1000}};
  const Json no_password = {{"paused", true}};
  const Json empty_salt = {{"control_salt", ""}, {"control_iterations", 1000}};
  const std::vector<Case> cases = {
      {"same-salt", s1, with_s1, "queued", false},
      {"changed", s1, with_s2, "queued", true},
      {"cleared", s1, no_password, "queued", true},
      {"empty-salt", s1, empty_salt, "queued", true},
      {"held-changed", s1, with_s2, "held", true},
      {"delivered-unacked", s1, with_s2, "delivered", true},
      {"applied-before-change", s1, with_s2, "applied", false},
      {"no-salt-named", std::nullopt, with_s2, "queued", false},
      {"never-reported", s1, nullptr, "queued", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    const std::string code = std::string("BCDFGHJK").substr(0, 7) + std::string(1, "BCDFGHJKLMN"[i]);
    const Device d = linked_device(a.id, code, "tok-" + std::to_string(i));
    std::int64_t now = T0 + 10;
    if (!k.reported.is_null()) {
      SyncBatch first;
      first.status = with_s1;
      st_->sync_device(d.id, first, now++);
    }
    // A report carries any queued command away (delivered), so a command that stays queued is one
    // queued after the machine's report: signed with a salt the page still had.
    const bool queued_after = std::string(k.life) == "queued";
    if (queued_after && !k.reported.is_null()) {
      SyncBatch report;
      report.status = k.reported;
      st_->sync_device(d.id, report, ++now);
    }
    NewCommand cmd = policy_command(std::string("nonce-stale-") + k.name + "-xxxx", T0 + 9000);
    cmd.signed_salt = k.signed_salt;
    if (std::string(k.life) == "held") cmd.not_before = T0 + 5000;
    auto q = st_->queue_command(a.id, d.id, cmd, ++now);
    ASSERT_EQ(q.outcome, Outcome::ok);
    EXPECT_EQ(q.command->signed_salt, k.signed_salt);
    EXPECT_EQ(q.command->stale, queued_after && k.stale);
    if (std::string(k.life) == "delivered" || std::string(k.life) == "applied") {
      ASSERT_EQ(st_->sync_device(d.id, {}, ++now).commands.size(), 1u);
      if (std::string(k.life) == "applied") {
        SyncBatch ack;
        ack.acks = {{q.command->id, "ok"}};
        st_->sync_device(d.id, ack, ++now);
      }
    }
    if (!queued_after && !k.reported.is_null()) {
      SyncBatch report;
      report.status = k.reported;
      st_->sync_device(d.id, report, ++now);
    }
    const auto listed = st_->list_commands(a.id, d.id, 10);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].state, k.life);
    EXPECT_EQ(listed[0].signed_salt, k.signed_salt);
    EXPECT_EQ(listed[0].stale, k.stale);
    EXPECT_EQ(st_->get_command(a.id, d.id, q.command->id)->stale, k.stale);
  }
  // An unlock carries no signature: never stale, whatever the machine reports.
  const Device u = linked_device(a.id, "CDFGHJKL", "tok-unlock");
  NewCommand unlock;
  unlock.action = "unlock";
  unlock.nonce = "nonce-unlock-stale-xx";
  unlock.expires_at = T0 + 9000;
  unlock.payload = Json{{"pause", true}, {"clear_password", false}};
  unlock.signed_salt = s1;
  ASSERT_EQ(st_->queue_command(a.id, u.id, unlock, T0).outcome, Outcome::ok);
  SyncBatch cleared;
  cleared.status = no_password;
  st_->sync_device(u.id, cleared, T0 + 1);
  EXPECT_FALSE(st_->list_commands(a.id, u.id, 10).at(0).stale);
  // Another owner lists nothing of it.
  const Owner b = owner("b@example.org");
  EXPECT_TRUE(st_->list_commands(b.id, u.id, 10).empty());
}

// A database made before the salt column (schema version 2, with commands in it) is brought up to
// date when a server opens it: the old rows read as naming no salt, new ones keep theirs.
TEST_P(StorageTest, AnOlderDatabaseGainsTheSignedSaltColumnAndKeepsItsCommands) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  auto old = st_->queue_command(a.id, d.id, policy_command("nonce-before-upgrade", T0 + 9000), T0);
  ASSERT_EQ(old.outcome, Outcome::ok);
  st_.reset();
  {
    // Back to version 2 as that release left it: no column, no version 3.
    auto driver = db_->driver(1);
    sql::in_transaction(*driver, [](sql::Connection& c) {
      c.exec("ALTER TABLE commands DROP COLUMN signed_salt");
      c.exec("DELETE FROM schema_version WHERE version = 3");
    });
    sql::Lease c = driver->acquire();
    EXPECT_EQ(c->query("SELECT MAX(version) FROM schema_version")[0].int64(0), 2);
  }
  st_ = db_->open();
  auto listed = st_->list_commands(a.id, d.id, 10);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, old.command->id);
  EXPECT_EQ(listed[0].signed_salt, std::nullopt);
  EXPECT_FALSE(listed[0].stale);
  NewCommand fresh = policy_command("nonce-after-upgrade-x", T0 + 9000);
  fresh.signed_salt = "00112233445566778899aabbccddeeff";
  auto q = st_->queue_command(a.id, d.id, fresh, T0 + 1);
  ASSERT_EQ(q.outcome, Outcome::ok);
  EXPECT_EQ(st_->get_command(a.id, d.id, q.command->id)->signed_salt, fresh.signed_salt);
  // A second start finds nothing left to do.
  st_.reset();
  st_ = db_->open();
  auto driver = db_->driver(1);
  sql::Lease c = driver->acquire();
  EXPECT_EQ(c->query("SELECT COUNT(*) FROM schema_version WHERE version = 3")[0].int64(0), 1);
}

// Two instances answering two syncs of one machine at once: both deliver, no delivery is lost.
TEST_P(StorageTest, ConcurrentDeliveriesCountEveryDelivery) {
  auto second = db_->open();
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  auto q = st_->queue_command(a.id, d.id, policy_command("nonce-race-xxxxxxxx", T0 + 3600), T0);
  constexpr int ROUNDS = 10;
  for (int round = 0; round < ROUNDS; ++round) {
    std::barrier sync_point(2);
    SyncResult ra, rb;
    std::thread ta([&] {
      sync_point.arrive_and_wait();
      ra = st_->sync_device(d.id, {}, T0 + 10 + round);
    });
    std::thread tb([&] {
      sync_point.arrive_and_wait();
      rb = second->sync_device(d.id, {}, T0 + 10 + round);
    });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.commands.size(), 1u);
    EXPECT_EQ(rb.commands.size(), 1u);
  }
  auto c = st_->get_command(a.id, d.id, q.command->id);
  EXPECT_EQ(c->delivery_count, 2 * ROUNDS);
  EXPECT_EQ(c->delivered_at, T0 + 10);
}

TEST_P(StorageTest, PruneKeepsWhatRetentionKeepsAndDropsTheRest) {
  const Owner a = owner("a@example.org");
  const Device d = linked_device(a.id, "BCDFGHJK", "tok");
  const std::int64_t now = T0 + 500 * DAY;
  SyncBatch b;
  for (int age : {401, 400, 399, 0}) {
    const std::string date = utc_date(now - age * DAY);
    b.usage_days.push_back({date, "UTC", 60, std::nullopt, std::nullopt, true});
    b.app_days.push_back({date, "app", "", 60});
    b.domain_days.push_back({date, "example.org", 1, 0});
  }
  SyncBatch old_events;
  old_events.events = {{0, "old", "paused", "x", nullptr, 0}};
  st_->sync_device(d.id, old_events, now - 91 * DAY);
  SyncBatch new_events;
  new_events.events = {{0, "new", "paused", "x", nullptr, 0}};
  st_->sync_device(d.id, new_events, now - 89 * DAY);
  st_->sync_device(d.id, b, now);
  st_->create_session({"old-session", a.id, "c", now - 100, now - 100, now - 1});
  st_->create_session({"live-session", a.id, "c", now - 100, now - 100, now + 100});
  st_->hit("old-window", 60, 5, now - 120);
  st_->queue_command(a.id, d.id, policy_command("nonce-prune-xxxxxxxx", now - 10), now - 20);

  const PruneCounts n = st_->prune(now, RetentionPolicy{});
  EXPECT_EQ(n.day_rows, 3);  // the 401-day-old usage, app and domain rows
  EXPECT_EQ(n.events, 1);
  EXPECT_EQ(n.sessions, 1);
  EXPECT_EQ(n.rate_windows, 1);
  EXPECT_EQ(n.pairings, 1);  // the pairing made at T0, long past its expiry
  EXPECT_EQ(n.commands_expired, 1);
  auto usage = st_->usage_days(a.id, d.id, "1970-01-01", "2100-01-01");
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0].date, utc_date(now - 400 * DAY));
  auto events = st_->events(a.id, d.id, std::nullopt, 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].client_event_id, "new");
  EXPECT_TRUE(st_->touch_session("live-session", now, 100).has_value());
  // A shorter setting keeps less.
  EXPECT_EQ(st_->prune(now, RetentionPolicy{.day_rows_days = 1, .event_days = 90}).day_rows, 6);
}

TEST_P(StorageTest, OnePeriodicRunPerIntervalAcrossInstances) {
  auto second = db_->open();
  std::barrier sync_point(2);
  bool ra = false, rb = false;
  std::thread ta([&] {
    sync_point.arrive_and_wait();
    ra = st_->claim_job_run("prune", T0, DAY);
  });
  std::thread tb([&] {
    sync_point.arrive_and_wait();
    rb = second->claim_job_run("prune", T0, DAY);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(ra + rb, 1);
  EXPECT_FALSE(st_->claim_job_run("prune", T0 + DAY - 1, DAY));
  EXPECT_TRUE(second->claim_job_run("prune", T0 + DAY, DAY));
  EXPECT_EQ(st_->job_last_run("prune"), T0 + DAY);
  EXPECT_FALSE(st_->job_last_run("other").has_value());
}

TEST_P(StorageTest, JobLockIsExclusiveAcrossInstancesOnPostgreSQL) {
  auto second = db_->open();
  JobLock first = st_->try_job_lock("prune");
  ASSERT_TRUE(first);
  if (GetParam() == Backend::sqlite) {
    EXPECT_TRUE(second->try_job_lock("prune"));  // one host, one process: nothing to share
    return;
  }
  EXPECT_FALSE(second->try_job_lock("prune"));
  EXPECT_TRUE(second->try_job_lock("other job"));
  first = JobLock();  // released
  EXPECT_TRUE(second->try_job_lock("prune"));
}

TEST_P(StorageTest, StorageFailureSurfacesAsStorageError) {
  const Owner a = owner("a@example.org");
  EXPECT_TRUE(st_->healthy());
  if (GetParam() == Backend::postgres) {
    {
      // A database that stops answering fails a statement after 30 s instead of holding it.
      auto driver = db_->driver(1);
      EXPECT_EQ(driver->acquire()->query("SHOW statement_timeout").at(0).text(0), "30s");
    }
    db_->cut_off();  // the database goes away under open connections
    EXPECT_THROW(st_->find_owner(a.id), StorageError);
    EXPECT_THROW(st_->find_device_by_token("tok"), StorageError);
    EXPECT_FALSE(st_->healthy());
    EXPECT_THROW(db_->open(), StorageError);
    db_->restore();
    EXPECT_TRUE(st_->healthy());  // broken connections were dropped and replaced
    EXPECT_EQ(st_->find_owner(a.id)->email, "a@example.org");
    EXPECT_THROW(open_postgres("postgresql://postgres@127.0.0.1:1/none"), StorageError);
  } else {
    // The file overwritten with something that is not a database.
    const auto file = std::filesystem::path(db_->target()) / "cloud.sqlite3";
    st_.reset();
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << std::string(8192, 'x');
    }
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    EXPECT_THROW(db_->open(), StorageError);
    // A data folder that cannot be a folder.
    hw::test::TempDir tmp;
    hw::test::write_text(tmp / "plain-file", "x");
    EXPECT_THROW(open_sqlite(tmp / "plain-file"), StorageError);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, testing::Values(Backend::sqlite, Backend::postgres), backend_name);

}  // namespace
}  // namespace hw::cloud_server::test
