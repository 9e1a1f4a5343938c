#include "control/verify_scheduler.h"

#include <algorithm>

namespace hw::control {

namespace {

std::string process_key(const ClientId& c) { return c.account + "\n" + c.process; }

}  // namespace

VerifyScheduler::VerifyScheduler(SchedulerOptions options) : options_(options) {}

bool VerifyScheduler::recent(const Standing& s, TimePoint now) const {
  return s.streak > 0 && now - s.last_failure < options_.forget_after;
}

const VerifyScheduler::Standing* VerifyScheduler::find(const std::map<std::string, Standing>& m,
                                                       const std::string& key) const {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

VerifyScheduler::Standing& VerifyScheduler::standing(std::map<std::string, Standing>& m, const std::string& key,
                                                     TimePoint now) {
  if (m.size() >= options_.max_remembered && !m.count(key)) forget_idle(m, now);
  Standing& s = m[key];
  s.last_seen = now;
  return s;
}

void VerifyScheduler::forget_idle(std::map<std::string, Standing>& m, TimePoint now) {
  auto waiting_for = [&](const std::string& key) {
    return std::any_of(queue_.begin(), queue_.end(), [&](const Waiting& w) {
      return &m == &accounts_ ? w.client.account == key : process_key(w.client) == key;
    });
  };
  // Standings without a recent failure carry nothing worth keeping.
  for (auto it = m.begin(); it != m.end();) {
    if (!recent(it->second, now) && !waiting_for(it->first)) it = m.erase(it);
    else ++it;
  }
  // Still full (a flood of failing clients): the one seen longest ago goes.
  while (m.size() >= options_.max_remembered) {
    auto oldest = m.end();
    for (auto it = m.begin(); it != m.end(); ++it)
      if (!waiting_for(it->first) && (oldest == m.end() || it->second.last_seen < oldest->second.last_seen)) oldest = it;
    if (oldest == m.end()) break;
    m.erase(oldest);
  }
}

VerifyScheduler::TimePoint VerifyScheduler::eligible_at(const ClientId& client, TimePoint now) const {
  TimePoint at{};
  auto backoff_end = [&](const Standing* s) {
    if (!s || !recent(*s, now)) return TimePoint{};
    // Doubling from the pause, up to the ceiling.
    auto wait = options_.failure_pause;
    for (int i = 1; i < s->streak && wait < options_.max_backoff; ++i) wait *= 2;
    return s->last_failure + std::min(wait, options_.max_backoff);
  };
  const Standing* account = find(accounts_, client.account);
  at = std::max(at, backoff_end(account));
  at = std::max(at, backoff_end(find(processes_, process_key(client))));
  // A client whose account has failed waits out the pause after anyone's failure; a clean
  // account does not, so the owner is never held up by someone else's guessing.
  if (account && recent(*account, now) && any_failure_) at = std::max(at, last_failure_ + options_.failure_pause);
  return at;
}

VerifyScheduler::Badness VerifyScheduler::badness(const ClientId& client, Ticket ticket, TimePoint now) const {
  const Standing* a = find(accounts_, client.account);
  const Standing* p = find(processes_, process_key(client));
  const bool ar = a && recent(*a, now), pr = p && recent(*p, now);
  size_t share = 0;  // the process's requests waiting besides this one
  for (const auto& w : queue_) share += w.client == client && w.ticket != ticket;
  return {ar ? 1 : 0, ar ? a->streak : 0, pr ? 1 : 0, pr ? p->streak : 0, share, ticket};
}

template <class Pred>
std::optional<size_t> VerifyScheduler::worst(Pred in, TimePoint now) const {
  std::optional<size_t> best;
  Badness worst_b{};
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (!in(queue_[i])) continue;
    Badness b = badness(queue_[i].client, queue_[i].ticket, now);
    if (!best || b > worst_b) {
      best = i;
      worst_b = b;
    }
  }
  return best;
}

VerifyScheduler::Submitted VerifyScheduler::submit(const ClientId& client, TimePoint now) {
  Submitted out;
  standing(accounts_, client.account, now);
  standing(processes_, process_key(client), now);
  const Ticket ticket = next_ticket_;
  const Badness mine = badness(client, ticket, now);

  size_t same_process = 0;
  for (const auto& w : queue_) same_process += w.client == client;
  if (same_process >= options_.max_waiting_per_process) return out;

  // A full account or a full queue makes room by dropping a worse request; the newcomer is
  // refused when none is worse.
  auto make_room = [&](auto in, size_t count, size_t cap) {
    if (count < cap) return true;
    auto victim = worst(in, now);
    if (!victim || !(badness(queue_[*victim].client, queue_[*victim].ticket, now) > mine)) return false;
    out.dropped.push_back(queue_[*victim].ticket);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*victim));
    return true;
  };
  size_t same_account = 0;
  for (const auto& w : queue_) same_account += w.client.account == client.account;
  if (!make_room([&](const Waiting& w) { return w.client.account == client.account; }, same_account,
                 options_.max_waiting_per_account))
    return out;
  if (!make_room([](const Waiting&) { return true; }, queue_.size(), options_.max_waiting)) return out;

  ++next_ticket_;
  queue_.push_back({ticket, client});
  out.ticket = ticket;
  return out;
}

VerifyScheduler::Pick VerifyScheduler::pick(TimePoint now) {
  Pick out;
  std::optional<size_t> chosen;
  std::tuple<int, TimePoint, int, TimePoint, Ticket> chosen_key{};
  for (size_t i = 0; i < queue_.size(); ++i) {
    const Waiting& w = queue_[i];
    const TimePoint at = eligible_at(w.client, now);
    if (at > now) {
      if (!out.wake_at || at < *out.wake_at) out.wake_at = at;
      continue;
    }
    const Standing* a = find(accounts_, w.client.account);
    const Standing* p = find(processes_, process_key(w.client));
    // Clean accounts first, and the account served least recently; within the account, clean
    // processes first, and the process served least recently.
    auto key = std::make_tuple(a && recent(*a, now) ? 1 : 0, a ? a->last_served : TimePoint{},
                               p && recent(*p, now) ? 1 : 0, p ? p->last_served : TimePoint{}, w.ticket);
    if (!chosen || key < chosen_key) {
      chosen = i;
      chosen_key = key;
    }
  }
  if (!chosen) return out;
  Waiting w = queue_[*chosen];
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*chosen));
  standing(accounts_, w.client.account, now).last_served = now;
  standing(processes_, process_key(w.client), now).last_served = now;
  out.ticket = w.ticket;
  out.wake_at.reset();
  return out;
}

void VerifyScheduler::record(const ClientId& client, bool failed, TimePoint now) {
  for (Standing* s : {&standing(accounts_, client.account, now), &standing(processes_, process_key(client), now)}) {
    if (failed) {
      s->streak = recent(*s, now) ? s->streak + 1 : 1;
      s->last_failure = now;
    } else {
      s->streak = 0;
    }
  }
  if (failed) {
    any_failure_ = true;
    last_failure_ = now;
  }
}

std::optional<VerifyScheduler::Ticket> VerifyScheduler::drop_worst(TimePoint now) {
  auto v = worst([](const Waiting&) { return true; }, now);
  if (!v) return std::nullopt;
  const Ticket t = queue_[*v].ticket;
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*v));
  return t;
}

bool VerifyScheduler::cancel(Ticket ticket) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiting& w) { return w.ticket == ticket; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

}  // namespace hw::control
