// The page's rules that need no browser: the limits checked before signing (they must agree with
// the machine's), the machine's local midnight, extra time, results and the translation tables.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./modules.mjs";

const caps = await load("caps");
const time = await load("time");
const extra = await load("extra");
const results = await load("results");
const i18n = await load("i18n");
const api = await load("api");

const profile = (over = {}) => ({ DAILY_LIMIT_HOURS: 2, BLOCK_START: "22:00", BLOCK_END: "06:00", POMODORO_START: null, ...over });

test("minutes of the day and block windows", () => {
  for (const [text, want] of [["7:5", 425], ["00:00", 0], ["23:59", 1439], ["24:00", null], ["12:60", null], ["12", null], ["12:00:00", null], ["", null], [null, null], ["a:b", null]]) {
    assert.equal(caps.minuteOfDay(text), want, String(text));
  }
  for (const [s, e, want] of [["22:00", "06:00", 480], ["00:00", "23:00", 1380], ["00:00", "23:01", 1381], ["07:00", "07:00", 1440], ["x", "06:00", null]]) {
    assert.equal(caps.blockedMinutes(s, e), want, `${s}-${e}`);
  }
});

test("profiles inside and outside the caps", () => {
  const cases = [
    [profile(), null],
    [profile({ DAILY_LIMIT_HOURS: 1 }), null],
    [profile({ DAILY_LIMIT_HOURS: 30 }), null],
    [profile({ DAILY_LIMIT_HOURS: 0 }), "cap_limit"],
    [profile({ DAILY_LIMIT_HOURS: 2.5 }), "cap_limit"],
    [profile({ DAILY_LIMIT_HOURS: "2" }), "cap_limit"],
    [profile({ DAILY_LIMIT_HOURS: null }), "cap_limit"],
    [profile({ POMODORO_START: 0 }), null],
    [profile({ POMODORO_START: 59 }), null],
    [profile({ POMODORO_START: 60 }), "cap_break"],
    [profile({ POMODORO_START: -1 }), "cap_break"],
    [profile({ BLOCK_START: "00:00", BLOCK_END: "23:00" }), null],
    [profile({ BLOCK_START: "00:00", BLOCK_END: "23:01" }), "cap_block_long"],
    [profile({ BLOCK_START: "07:00", BLOCK_END: "07:00" }), "cap_block_long"],
    [profile({ BLOCK_END: "" }), "cap_block_malformed"],
    [null, "cap_missing_profile"],
    [[], "cap_missing_profile"],
  ];
  for (const [p, want] of cases) {
    assert.equal(caps.policyProblem({ weekday: profile(), weekend: p })?.key ?? null, want, JSON.stringify(p));
  }
  assert.equal(caps.policyProblem({ weekday: profile() }).key, "cap_missing_profile");
});

test("blocklist additions as the machine judges them", () => {
  const many = (n, prefix = "s") => Array.from({ length: n }, (_, i) => `${prefix}${i}.example.com`);
  const existing350 = many(350, "old");
  const cases = [
    [["example.com"], [], null],
    [["*.ads.example.net", "  Tracker.Example.ORG "], [], null],
    [[], [], "cap_add_count"],
    [many(100), [], null],
    [many(101), [], "cap_add_count"],
    [["re:^ads"], [], "cap_add_regex"],
    [["  re:^ads"], [], "cap_add_regex"],
    [["printer"], [], "cap_add_invalid"],
    [["*.com"], [], "cap_add_invalid"],
    [["a*.example.com"], [], "cap_add_invalid"],
    [["*.*.example.com"], [], "cap_add_invalid"],
    [["example.com."], [], "cap_add_invalid"],
    [["_dmarc.example.com"], [], "cap_add_invalid"],
    [many(60, "new"), existing350, "cap_add_total"],
    [[...many(40, "new"), ...many(20, "OLD")], existing350, null],
    [["pool.ntp.org"], [], "cap_add_protected"],
    [["ntp.org"], [], "cap_add_protected"],
    [["*.google.com"], [], "cap_add_protected"],
    [["cloud.example.org"], [], "cap_add_protected"],
    [["example.org"], [], "cap_add_protected"],
    [["other.example.org"], [], null],
  ];
  for (const [adds, existing, want] of cases) {
    assert.equal(caps.additionsProblem(adds, existing, "cloud.example.org")?.key ?? null, want, JSON.stringify(adds).slice(0, 80));
  }
  assert.deepEqual(caps.parseAdditions(" a.example.com \r\n\n*.b.example.com\n  \n"), ["a.example.com", "*.b.example.com"]);
});

test("the machine's next midnight in its own zone", () => {
  const cases = [
    // zone, an instant, the midnight that follows it (independently worked out)
    ["UTC", Date.UTC(2026, 11, 16, 8, 0) / 1000, Date.UTC(2026, 11, 17) / 1000],
    ["Asia/Kolkata", Date.UTC(2026, 11, 16, 20, 0) / 1000, Date.UTC(2026, 11, 17, 18, 30) / 1000], // already the 17th there
    ["America/New_York", Date.UTC(2026, 2, 8, 3, 0) / 1000, Date.UTC(2026, 2, 8, 5, 0) / 1000], // 22:00 EST the evening before: midnight still in EST
    ["America/New_York", Date.UTC(2026, 2, 8, 12, 0) / 1000, Date.UTC(2026, 2, 9, 4, 0) / 1000], // on the spring-forward day: the next midnight is in EDT
    ["America/New_York", Date.UTC(2026, 10, 1, 12, 0) / 1000, Date.UTC(2026, 10, 2, 5, 0) / 1000], // the fall-back day
    ["Pacific/Chatham", Date.UTC(2026, 5, 1, 0, 0) / 1000, Date.UTC(2026, 5, 1, 11, 15) / 1000], // UTC+12:45 in June
    ["Pacific/Kiritimati", Date.UTC(2026, 0, 1, 9, 59) / 1000, Date.UTC(2026, 0, 1, 10, 0) / 1000], // UTC+14, one minute before
    // Sao Paulo moved its clocks from 00:00 to 01:00 on 2018-11-04: that day began at 01:00 local (03:00 UTC).
    ["America/Sao_Paulo", Date.UTC(2018, 10, 3, 15, 0) / 1000, Date.UTC(2018, 10, 4, 3, 0) / 1000],
  ];
  for (const [zone, now, want] of cases) {
    assert.equal(time.nextLocalMidnight(zone, now), want, `${zone} ${new Date(now * 1000).toISOString()}`);
  }
});

test("dates and profiles of a day", () => {
  assert.equal(time.localDate("Asia/Tokyo", Date.UTC(2026, 11, 16, 15, 30) / 1000), "2026-12-17");
  assert.equal(time.localDate("America/Los_Angeles", Date.UTC(2026, 11, 16, 5, 0) / 1000), "2026-12-15");
  for (const [date, want] of [["2026-12-14", "weekday"], ["2026-12-18", "weekday"], ["2026-12-19", "weekend"], ["2026-12-20", "weekend"]]) {
    assert.equal(time.profileForDate(date), want, date);
  }
  assert.equal(time.addDays("2024-02-28", 1), "2024-02-29");
  assert.equal(time.addDays("2026-01-01", -1), "2025-12-31");
  assert.equal(time.isValidZone("Europe/Berlin"), true);
  for (const z of ["", "Mars/Olympus", null, 5]) assert.equal(time.isValidZone(z), false, String(z));
});

test("extra time raises today's profile and restores the present rules at midnight", () => {
  const policy = { weekday: profile({ DAILY_LIMIT_HOURS: 2, EXTRA: "kept" }), weekend: profile({ DAILY_LIMIT_HOURS: 4 }), mode: "normal", DNS_BLOCKLIST: ["x.example.com"] };
  const friday = Date.UTC(2026, 11, 18, 12, 0) / 1000; // a Friday in Berlin
  const saturday = Date.UTC(2026, 11, 19, 12, 0) / 1000;
  const cases = [
    [friday, 1, "weekday", 2, 3],
    [friday, 3, "weekday", 2, 5],
    [saturday, 2, "weekend", 4, 6],
  ];
  for (const [now, hours, which, from, to] of cases) {
    const plan = extra.planExtraTime(policy, "Europe/Berlin", hours, now);
    assert.equal(plan.profile, which);
    assert.equal(plan.from, from);
    assert.equal(plan.raise[which].DAILY_LIMIT_HOURS, to);
    const other = which === "weekday" ? "weekend" : "weekday";
    assert.deepEqual(plan.raise[other], policy[other]);
    assert.deepEqual(plan.restore, { weekday: policy.weekday, weekend: policy.weekend });
    assert.equal(plan.raise.weekday.EXTRA, "kept");
    assert.equal(plan.midnight, time.nextLocalMidnight("Europe/Berlin", now));
    assert.equal(caps.policyProblem(plan.raise), null);
  }
  // The reported policy is not changed by planning.
  assert.equal(policy.weekday.DAILY_LIMIT_HOURS, 2);
  const refusals = [
    [policy, 4, "extra_bad_hours"],
    [policy, 0, "extra_bad_hours"],
    [{ ...policy, weekday: profile({ DAILY_LIMIT_HOURS: 0 }) }, 1, "extra_restore_impossible"],
    [{ ...policy, weekday: profile({ DAILY_LIMIT_HOURS: 1.5 }) }, 1, "extra_restore_impossible"],
    [{ weekday: profile() }, 1, "extra_restore_impossible"],
  ];
  for (const [p, hours, want] of refusals) assert.equal(extra.planExtraTime(p, "Europe/Berlin", hours, friday).key, want);
});

test("the machine's answers map to the owner's words", () => {
  const cases = [
    ["ok", "result_ok"],
    ["rejected: bad signature", "result_bad_signature"],
    ["rejected: expired", "result_expired"],
    ["rejected: exceeds caps", "result_exceeds_caps"],
    ["rejected: replayed nonce", "result_replayed"],
    ["rejected: remote unlock disabled on this device", "result_unlock_disabled"],
    ["rejected: unknown action", "result_unknown_action"],
    ["error: disk full", "result_error"],
    ["<b>something else</b>", null],
    [null, null],
  ];
  for (const [text, want] of cases) assert.equal(results.resultKey(text), want, String(text));
  for (const [state, cancel] of [["queued", true], ["held", true], ["delivered", true], ["applied", false], ["expired", false], ["cancelled", false]]) {
    assert.equal(results.isCancellable(state), cancel, state);
  }
});

test("nine translation tables, each complete, with the same placeholders, and translated", () => {
  const en = i18n.TABLES.en;
  assert.deepEqual(Object.keys(i18n.TABLES).sort(), ["ar", "de", "en", "es", "fr", "id", "ja", "pt", "zh"]);
  // Texts that are the same in every language: the product's name and a unit symbol.
  const sameEverywhere = new Set(["app_title", "hours_n"]);
  for (const [lang, table] of Object.entries(i18n.TABLES)) {
    assert.deepEqual(Object.keys(table).sort(), Object.keys(en).sort(), `${lang}: keys`);
    let same = 0;
    for (const [key, text] of Object.entries(table)) {
      assert.ok(text.trim().length > 0, `${lang}.${key} is empty`);
      assert.deepEqual(i18n.placeholders(text), i18n.placeholders(en[key]), `${lang}.${key}: placeholders`);
      assert.doesNotMatch(text, /[<>]/, `${lang}.${key} holds markup`);
      if (lang !== "en" && text === en[key] && !sameEverywhere.has(key)) same++;
    }
    // A few words are spelled alike in some languages ("Mode", "Code", "Date"); a table copied
    // from English would have hundreds.
    if (lang !== "en") assert.ok(same <= 8, `${lang}: ${same} texts are the English ones`);
  }
  assert.match(i18n.TABLES.ar.weekday, /[\u0600-\u06FF]/);
  assert.equal(i18n.isRtl("ar"), true);
  assert.equal(i18n.isRtl("de"), false);
});

test("the page's language comes from the browser unless the owner chose one", () => {
  const cases = [
    [["pt-BR", "en"], null, "pt"],
    [["xx", "ar-EG"], null, "ar"],
    [["ZH-hans-CN"], null, "zh"],
    [["xx"], null, "en"],
    [[], null, "en"],
    [["de"], "ja", "ja"],
    [["de"], "xx", "de"],
  ];
  for (const [langs, stored, want] of cases) assert.equal(i18n.pickLanguage(langs, stored), want, JSON.stringify(langs));
  assert.equal(i18n.t("hours_n", { n: 3 }, "en"), "3 h");
  assert.equal(i18n.t("no_such_key", {}, "de"), "no_such_key");
});

test("the owner API lives under the folder the page came from; user codes read as the tray shows them", () => {
  for (const [path, want] of [["/", "/"], ["/pair", "/"], ["/index.html", "/"], ["/hw/", "/hw/"], ["/hw/pair", "/hw/"], ["", "/"]]) {
    assert.equal(api.basePath(path), want, path);
  }
  const codes = [
    ["BCDF-GHJK", "BCDF-GHJK"],
    ["bcdfghjk", "BCDF-GHJK"],
    [" bcdf ghjk ", "BCDF-GHJK"],
    ["BCDF-GHJ", null],
    ["BCDF-GHJKL", null],
    ["ABCD-EFGH", null], // vowels are never in a code
    ["BCDF/GHJK", null],
  ];
  for (const [text, want] of codes) assert.equal(api.normalizeUserCode(text), want, text);
});
