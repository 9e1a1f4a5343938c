// The canonical form and MAC the owner's browser signs with, checked against independent peers:
// Python's json writer (which orders keys by code point), node's OpenSSL HMAC and PBKDF2, and the
// vectors shared with the machine's C++ verifier.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHmac, pbkdf2Sync, randomInt } from "node:crypto";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { load, sourceRoot } from "./modules.mjs";

const s = await load("signing");

test("keys order by code point, not by UTF-16 unit", () => {
  const cases = [
    ["a", "b", -1],
    ["b", "a", 1],
    ["a", "a", 0],
    ["a", "ab", -1],
    ["", "a", -1],
    ["\u{1F600}", "\uFF5E", 1], // U+1F600 is above U+FF5E, though its first unit 0xD83D is below
    ["\uFF5E", "\u{1F600}", -1],
    ["\u{10000}", "\uE000", 1],
    ["x\u{1F600}", "x\uFFFF", 1],
    ["\u{1F600}", "\u{1F601}", -1],
    ["Z", "a", -1],
  ];
  for (const [a, b, want] of cases) assert.equal(Math.sign(s.compareCodePoints(a, b)), want, `${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
  // The plain sort gets the astral key wrong, which is the reason the comparison exists.
  assert.deepEqual(["\u{1F600}", "\uFF5E"].sort(), ["\u{1F600}", "\uFF5E"]);
  assert.deepEqual(["\u{1F600}", "\uFF5E"].sort(s.compareCodePoints), ["\uFF5E", "\u{1F600}"]);
});

test("compact JSON writes the pinned form", () => {
  const cases = [
    [{ b: 1, a: { d: true, c: null } }, '{"a":{"c":null,"d":true},"b":1}'],
    [{ "\u{1F600}": 1, "\uFF5E": 2, z: 3 }, '{"z":3,"\uFF5E":2,"\u{1F600}":1}'],
    [{ s: "é中🙂" }, '{"s":"é中🙂"}'],
    [{ s: 'q"b\\' }, '{"s":"q\\"b\\\\"}'],
    [{ s: "\n\r\t\b\f" }, '{"s":"\\n\\r\\t\\b\\f"}'],
    [{ s: "\u0000\u0001\u001f\u007f" }, '{"s":"\\u0000\\u0001\\u001f\u007f"}'],
    [{ s: "\u2028/" }, '{"s":"\u2028/"}'],
    [[1, -2, 0, -0, 9007199254740991], "[1,-2,0,0,9007199254740991]"],
    [{ "k\n": [true, false, null, {}, []] }, '{"k\\n":[true,false,null,{},[]]}'],
    [{}, "{}"],
  ];
  for (const [value, want] of cases) assert.equal(s.compactJson(value), want);
});

test("values that no writer agrees on are refused", () => {
  const cases = [1.5, 2 ** 53, -(2 ** 53), NaN, Infinity, "\uD800", "a\uDFFFb", { "\uD83D": 1 }, undefined, () => 1, 10n];
  for (const value of cases) assert.throws(() => s.compactJson(value), s.SigningError, String(value));
});

// Random payloads with awkward keys and texts, compared with Python's writer in one process.
test("compact JSON agrees with Python's json on random payloads", () => {
  const alphabet = ["\u007f", "a", "B", "é", "\uFF5E", "\uE000", "\u{1F600}", "\u{10437}", "\u0000", "\u001f", "\n", '"', "\\", "/", "中", " "];
  const text = () => Array.from({ length: randomInt(0, 6) }, () => alphabet[randomInt(alphabet.length)]).join("");
  const value = (depth) => {
    const pick = randomInt(depth > 3 ? 4 : 6);
    if (pick === 0) return randomInt(-1000000, 1000000);
    if (pick === 1) return text();
    if (pick === 2) return [true, false, null][randomInt(3)];
    if (pick === 3) return Number.MAX_SAFE_INTEGER - randomInt(10);
    if (pick === 4) return Array.from({ length: randomInt(0, 4) }, () => value(depth + 1));
    const o = {};
    for (let i = 0; i < randomInt(0, 6); i++) o[text()] = value(depth + 1);
    return o;
  };
  const payloads = Array.from({ length: 300 }, () => ({ root: value(0), [text()]: value(1) }));
  const py = spawnSync("python3", ["-c", `
import json, sys
for line in sys.stdin:
    print(json.dumps(json.loads(line), sort_keys=True, separators=(",", ":"), ensure_ascii=True))
`], { input: payloads.map((p) => JSON.stringify(p)).join("\n") + "\n", encoding: "utf8" });
  assert.equal(py.status, 0, py.stderr);
  const want = py.stdout.trim().split("\n");
  assert.equal(want.length, payloads.length);
  payloads.forEach((p, i) => assert.equal(asciiEscaped(s.compactJson(p)), want[i], JSON.stringify(p)));
});

// Python writes \uXXXX for everything outside printable ASCII (ensure_ascii); the page writes those raw.
// Escaping the page's output the same way must give Python's text byte for byte.
function asciiEscaped(text) {
  let out = "";
  for (const unit of text.split("")) {
    const c = unit.charCodeAt(0);
    out += c > 0x7e ? "\\u" + c.toString(16).padStart(4, "0") : unit;
  }
  return out;
}

test("the canonical text has five lines and '{}' for a missing payload", () => {
  assert.equal(s.canonicalText(7, "set_policy", "n1", 1700000000, null), "7\nset_policy\nn1\n1700000000\n{}");
  assert.equal(s.canonicalText(7, "set_policy", "n1", 1700000000, undefined), "7\nset_policy\nn1\n1700000000\n{}");
  assert.equal(s.canonicalText(9007199254740991, "unlock", "x", 0, { b: [1], a: "é" }), '9007199254740991\nunlock\nx\n0\n{"a":"é","b":[1]}');
  for (const bad of [[1.5, "n", 1], [1, "n\nx", 1], [1, "n", 2.5], [2 ** 53, "n", 1]]) {
    assert.throws(() => s.canonicalText(bad[0], "set_policy", bad[1], bad[2], {}), s.SigningError);
  }
});

test("the derived key and the MAC match OpenSSL's PBKDF2 and HMAC", async () => {
  const cases = [
    { password: "correct horse", salt: "00112233445566778899aabbccddeeff", iterations: 1000 },
    { password: "pässwörd 🙂 كلمة", salt: "0f0e0d0c0b0a09080706050403020100", iterations: 2 },
    { password: "x", salt: "", iterations: 1 },
  ];
  for (const c of cases) {
    const key = await s.deriveKey(c.password, c.salt, c.iterations);
    assert.equal(key.extractable, false);
    await assert.rejects(crypto.subtle.exportKey("raw", key));
    const raw = pbkdf2Sync(Buffer.from(c.password, "utf8"), Buffer.from(c.salt, "hex"), c.iterations, 32, "sha256");
    const payload = { weekday: { DAILY_LIMIT_HOURS: 2, BLOCK_START: "22:00", BLOCK_END: "06:00" }, note: c.password };
    const signed = await s.signPolicy(key, 42, payload, 1800000000);
    assert.match(signed.nonce, /^[0-9a-f]{32}$/);
    const text = s.canonicalText(42, "set_policy", signed.nonce, 1800000000, payload);
    const want = createHmac("sha256", raw).update(Buffer.from(text, "utf8")).digest("hex");
    assert.equal(signed.mac, want);
  }
});

test("nonces differ", () => {
  const seen = new Set(Array.from({ length: 200 }, () => s.newNonce()));
  assert.equal(seen.size, 200);
});

test("a bad salt or round count is refused before any work", async () => {
  for (const [salt, iterations] of [["abc", 10], ["zz", 10], ["00", 0], ["00", 1.5], ["00", s.MAX_ITERATIONS + 1]]) {
    await assert.rejects(s.deriveKey("pw", salt, iterations), s.SigningError, `${salt} ${iterations}`);
  }
});

// The vectors shared with the machine's C++ verifier, computed once by an independent script.
function sharedVectors(t, name) {
  const file = join(sourceRoot, "tests/fixtures/signing", name);
  if (!existsSync(file)) {
    if (process.env.CI === "true") assert.fail(`${file} is missing`);
    t.skip(`${file} is not here`);
    return null;
  }
  const vectors = JSON.parse(readFileSync(file, "utf8"));
  assert.ok(Array.isArray(vectors) && vectors.length > 0);
  return vectors;
}

test("the shared canonical and MAC vectors verify", async (t) => {
  for (const v of sharedVectors(t, "vectors.json") ?? []) {
    const text = s.canonicalText(v.device_id, v.action, v.nonce, v.expires_at, v.payload);
    assert.equal(text, v.canonical, v.name);
    if (v.key_hex === "") {
      // The page only ever holds a 32-byte derived key; WebCrypto refuses an empty HMAC key outright.
      await assert.rejects(s.importRawKey(v.key_hex));
      continue;
    }
    assert.equal(await s.macHex(await s.importRawKey(v.key_hex), text), v.mac, v.name);
  }
});

test("the key derived in the page is the shared vectors' key", async (t) => {
  // The derived key cannot be exported, so it is compared by what it signs.
  for (const v of sharedVectors(t, "pbkdf2.json") ?? []) {
    const derived = await s.deriveKey(v.password, v.salt_hex, v.iterations);
    const text = "7\nset_policy\nn\n1\n{}";
    assert.equal(await s.macHex(derived, text), await s.macHex(await s.importRawKey(v.key_hex), text), v.name);
  }
});

test("a password is asked only over https or loopback", () => {
  const cases = [
    ["https:", "owner.example", true],
    ["http:", "127.0.0.1", true],
    ["http:", "127.1.2.3", true],
    ["http:", "localhost", true],
    ["http:", "app.localhost", true],
    ["http:", "[::1]", true],
    ["http:", "owner.example", false],
    ["http:", "192.168.1.10", false],
    ["http:", "127.0.0.1.evil.example", false],
    ["http:", "127.0.0.256", false],
    ["http:", "localhost.evil.example", false],
    ["file:", "", false],
  ];
  for (const [protocol, host, want] of cases) assert.equal(s.mayAskPassword(protocol, host), want, `${protocol}//${host}`);
});

test("a command is stale only when the salt it was signed with is no longer reported", () => {
  const cases = [
    ["aa", "aa", false],
    ["aa", "bb", true],
    ["aa", undefined, true],
    [undefined, "bb", false],
  ];
  for (const [signed, now, want] of cases) assert.equal(s.isStale(signed, now), want);
});

test("the server's stale mark decides for commands that name their salt; memory only for older ones", () => {
  const cases = [
    // command as listed, salt this browser remembered, salt the machine reports, stale?
    [{ signed_salt: "aa", stale: true }, undefined, "aa", true],      // another browser signed it: the server knows
    [{ signed_salt: "aa", stale: false }, "bb", "cc", false],         // the server's word over a stale memory
    [{ signed_salt: "aa" }, undefined, "bb", false],                  // a mark left out is no mark
    [{ signed_salt: null, stale: false }, "aa", "bb", true],          // queued before salts were kept
    [{ signed_salt: null, stale: false }, "aa", "aa", false],
    [{}, undefined, "bb", false],                                     // nothing known anywhere
  ];
  for (const [cmd, remembered, current, want] of cases) {
    assert.equal(s.commandStale(cmd, remembered, current), want, JSON.stringify([cmd, remembered, current]));
  }
});
