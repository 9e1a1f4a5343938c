#!/usr/bin/python3
"""The owner's page in a real browser: one headless Chromium for the whole run, driven by Selenium.

Against a loopback stand-in of the owner API (fake_owner_api.py): every main screen in English and
Arabic passes axe-core, is usable by keyboard alone and has no horizontal scroll at 390 px; the
Content-Security-Policy refuses nothing; texts from machines stay text; a policy and extra time
signed in the browser verify with Python's own PBKDF2 and HMAC, and the control password never
appears in anything the page sends; the page refuses to ask for a password over plain HTTP away
from loopback.

With HW_CLOUD_BINARY and HW_SANDBOX_SERVICE (the build has the server), the same browser also runs
the owner's flows against the real server and the real service (server_flow.py), on SQLite and on
the run's PostgreSQL (HW_TEST_POSTGRES_STATE).

Environment: HW_OWNER_PAGE_DIR (the built page), HW_OWNER_NODE_MODULES (axe-core). Without Chromium
the run skips, except with CI=true, where it fails.
"""

import datetime as dt
import json
import os
import sys
import time
import unittest
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import chromium  # noqa: E402
import fake_owner_api as fake  # noqa: E402

PAGE_DIR = os.environ.get("HW_OWNER_PAGE_DIR", "")
NODE_MODULES = os.environ.get("HW_OWNER_NODE_MODULES", "")
CI = os.environ.get("CI") == "true"

browser = None
api = None
# The real server and the sandboxed service, when the build has them.
SERVER_PEERS = [(name, os.environ[var]) for name, var in
                [("hourwarden-cloud", "HW_CLOUD_BINARY"), ("the service sandbox", "HW_SANDBOX_SERVICE")] if os.environ.get(var)]


def setUpModule():
    global browser, api
    missing = [what for what, ok in [
        ("Chromium and chromedriver", chromium.available()),
        ("the built page (HW_OWNER_PAGE_DIR)", os.path.isfile(os.path.join(PAGE_DIR, "index.html"))),
        ("axe-core (HW_OWNER_NODE_MODULES)", os.path.isfile(os.path.join(NODE_MODULES, "axe-core", "axe.min.js"))),
    ] + [(name, os.access(path, os.X_OK)) for name, path in SERVER_PEERS] if not ok]
    if missing:
        if CI:
            raise RuntimeError("missing: " + ", ".join(missing))
        raise unittest.SkipTest("missing: " + ", ".join(missing))
    api = fake.FakeOwnerApi(PAGE_DIR).__enter__()
    # owner.test names loopback too: the page must treat it as a remote host reached over plain HTTP.
    browser = chromium.Browser(extra_flags=["--host-resolver-rules=MAP owner.test 127.0.0.1"])


def tearDownModule():
    if browser:
        browser.quit()
    if api:
        api.__exit__(None, None, None)


# The main screens: (name, address after the origin, an element that shows the screen has its data).
SCREENS = [
    ("machines", "/#/machines", ".machines li .badge"),
    ("pair", "/pair?code=bcdf-ghjk", "#pair-found"),
    ("overview", "/#/machines/7/overview", ".rules .card"),
    ("reports", "/#/machines/7/reports", ".timeline li"),
    ("policies", "/#/machines/7/policies", "#weekday-limit"),
    ("extra", "/#/machines/7/extra", ".tab-body .actions button"),
    ("unlock", "/#/machines/7/unlock", "#unlock-pause"),
    ("commands", "/#/machines/7/commands", ".commands li"),
]


class PageCase(unittest.TestCase):
    load_count = 0

    @property
    def d(self):
        return browser.driver

    def origin(self, host="127.0.0.1"):
        return f"http://{host}:{api.port}"

    def wait_for(self, css, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            found = self.d.execute_script(
                "const e = document.querySelector(arguments[0]); return !!e && !document.querySelector('.notice-info:not(:empty)')", css)
            if found:
                return self.d.find_element("css selector", css)
            time.sleep(0.05)
        self.fail(f"{css} did not appear on {self.d.current_url}: {self.d.execute_script('return document.body.innerText')[:500]}")

    def open(self, address, ready, lang="en", host="127.0.0.1"):
        """Loads the page anew (a fresh query string forces a real load) in a language."""
        PageCase.load_count += 1
        path, _, frag = address.partition("#")
        sep = "&" if "?" in path else "?"
        url = f"{self.origin(host)}{path}{sep}load={PageCase.load_count}" + (f"#{frag}" if frag else "")
        self.d.get(self.origin(host) + "/assets/app.css")  # same origin, to set the language first
        self.d.execute_script("localStorage.setItem('hw.lang', arguments[0])", lang)
        self.d.get(url)
        if ready != "#signin-email" and self.wait_signin_or(ready) == "signin":
            self.sign_in()
        self.wait_for(ready)
        self.assertEqual(self.d.execute_script("return window.__csp"), [], "Content-Security-Policy refused something")

    def wait_signin_or(self, ready, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            state = self.d.execute_script(
                "return document.querySelector('#signin-email') ? 'signin' : (document.querySelector(arguments[0]) ? 'ready' : '')", ready)
            if state:
                return state
            time.sleep(0.05)
        return ""

    def sign_in(self):
        self.wait_for("#signin-email")
        self.d.find_element("id", "signin-email").send_keys(fake.OWNER_EMAIL)
        self.d.find_element("id", "signin-password").send_keys(fake.OWNER_PASSWORD)
        self.d.find_element("css selector", "form button[type=submit]").click()

    def main_text(self):
        return self.d.execute_script("return document.body.innerText")

    def enter_password(self, password=fake.PASSWORD):
        field = self.wait_for("dialog[open] #pw-input")
        field.send_keys(password)
        self.d.find_element("css selector", "dialog[open] button[type=submit]").click()

    def wait_notice(self, kind, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            text = self.d.execute_script("const e = [...document.querySelectorAll('.notice-' + arguments[0])].filter(x => x.textContent).pop(); return e ? e.textContent : ''", kind)
            if text:
                return text
            time.sleep(0.05)
        self.fail(f"no {kind} notice: {self.main_text()[:800]}")


class Screens(PageCase):
    """What every main screen owes a person, in English and in Arabic."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(NODE_MODULES, "axe-core", "axe.min.js"), encoding="utf-8") as f:
            cls.axe = f.read()

    def run_axe(self):
        self.d.execute_script(self.axe)
        result = self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations.map(v => ["
            "  v.id, v.impact, v.nodes.map(n => n.target.join(' ') + ': ' + n.failureSummary).slice(0, 3)])))"
            ".catch(e => done([['axe failed', String(e), []]]))")
        return result

    def test_axe_finds_no_violations(self):
        for lang in ("en", "ar"):
            for name, address, ready in SCREENS + [("sign-in", None, None), ("password", None, None)]:
                with self.subTest(lang=lang, screen=name):
                    self.show(name, address, ready, lang)
                    self.assertEqual(self.run_axe(), [])
                    if lang == "ar":
                        self.assertEqual(self.d.execute_script("return document.documentElement.dir"), "rtl")

    def show(self, name, address, ready, lang):
        if name == "sign-in":
            self.d.delete_all_cookies()
            self.open("/#/machines", "#signin-email", lang)
        elif name == "password":
            self.open("/#/machines/7/policies", "#weekday-limit", lang)
            self.d.find_element("css selector", ".policy-form button[type=submit]").click()
            self.wait_for("dialog[open] #pw-input")
        else:
            self.open(address, ready, lang)

    def test_no_horizontal_scroll_at_phone_width(self):
        browser.viewport(390, 844, mobile=True)
        try:
            for lang in ("en", "ar"):
                for name, address, ready in SCREENS + [("sign-in", None, None), ("password", None, None)]:
                    with self.subTest(lang=lang, screen=name):
                        self.show(name, address, ready, lang)
                        if name == "reports":
                            self.d.execute_script("document.querySelector('details.table-toggle').open = true")
                        widths = self.d.execute_script(
                            "const r = document.documentElement; return [r.scrollWidth, r.clientWidth, "
                            "[...document.querySelectorAll('body *')].filter(e => { const b = e.getBoundingClientRect();"
                            " return b.width > 0 && (b.right > r.clientWidth + 1 || b.left < -1) && !e.closest('.table-wrap'); })"
                            ".slice(0, 5).map(e => e.tagName + '.' + e.className + ' ' + e.getBoundingClientRect().left + '..' + e.getBoundingClientRect().right)]")
                        self.assertLessEqual(widths[0], widths[1], f"page scrolls sideways: {widths}")
                        self.assertEqual(widths[2], [], "elements stick out of the screen")
        finally:
            self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_every_control_is_reached_by_keyboard(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        for lang in ("en", "ar"):
            for name, address, ready in SCREENS:
                with self.subTest(lang=lang, screen=name):
                    self.open(address, ready, lang)
                    if name == "reports":
                        self.wait_for(".bars li")
                    wanted = self.d.execute_script(
                        "let n = 0; const out = [];"
                        "for (const e of document.querySelectorAll('a[href], button, input, select, textarea, summary')) {"
                        "  if (e.disabled || e.hidden || e.closest('[hidden]') || !e.getClientRects().length) continue;"
                        "  e.dataset.kb = String(++n); out.push(e.dataset.kb + ' ' + e.tagName + ' ' + (e.textContent || e.id).trim().slice(0, 30)); }"
                        "document.activeElement && document.activeElement.blur(); return out;")
                    reached = set()
                    self.d.execute_script("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0)")
                    for _ in range(len(wanted) + 15):
                        ActionChains(self.d).send_keys(Keys.TAB).perform()
                        kb = self.d.execute_script("return document.activeElement && document.activeElement.dataset.kb")
                        if kb:
                            reached.add(kb)
                    missed = [w for w in wanted if w.split(" ")[0] not in reached]
                    self.assertEqual(missed, [])

    def test_language_switch_turns_the_page_right_to_left(self):
        from selenium.webdriver.support.ui import Select
        self.open("/#/machines", ".machines li .badge", "en")
        select = self.d.find_element("css selector", ".header-tools select")
        Select(select).select_by_value("ar")
        self.wait_for(".machines li .badge")
        self.assertEqual(self.d.execute_script("return [document.documentElement.dir, document.documentElement.lang]"), ["rtl", "ar"])
        self.assertIn("الأجهزة", self.main_text())
        Select(self.d.find_element("css selector", ".header-tools select")).select_by_value("en")
        self.wait_for(".machines li .badge")
        self.assertEqual(self.d.execute_script("return document.documentElement.dir"), "ltr")
        self.assertIn("Machines", self.main_text())


class Behaviour(PageCase):
    def setUp(self):
        api.reset()

    def test_texts_from_machines_stay_text(self):
        for address, ready in [("/#/machines", ".machines li .badge"), ("/#/machines/7/overview", ".rules .card"),
                               ("/#/machines/7/reports", ".timeline li"), ("/#/machines/7/commands", ".commands li"),
                               ("/pair?code=BCDF-GHJK", "#pair-found")]:
            with self.subTest(address=address):
                self.open(address, ready)
                if "reports" in address:
                    self.wait_for(".bars li")
                self.assertIsNone(self.d.execute_script("return window.__pwned"))
                self.assertEqual(self.d.execute_script("return document.querySelectorAll('img').length"), 0)
                self.assertIn('<img src=x onerror="window.__pwned=1">', self.main_text())

    def test_sign_in_and_sign_up_refusals_read_in_plain_words(self):
        cases = [
            # sign up instead of sign in, e-mail, password, the words shown
            (False, fake.OWNER_EMAIL, "wrong password 1", "The e-mail or the password is wrong."),
            (True, "new@example.org", "a long enough password", "New accounts cannot be created on this server."),
        ]
        for signup, email, password, words in cases:
            with self.subTest(signup=signup):
                self.d.delete_all_cookies()
                self.open("/#/machines", "#signin-email")
                if signup:
                    self.d.find_element("css selector", "form .link-button").click()
                self.d.find_element("id", "signin-email").send_keys(email)
                self.d.find_element("id", "signin-password").send_keys(password)
                self.d.find_element("css selector", "form button[type=submit]").click()
                self.assertEqual(self.wait_notice("error"), words)
                self.assertNotIn(password.replace(" ", "+"), self.d.current_url)
                self.assertNotIn(password.replace(" ", "%20"), self.d.current_url)
        self.d.delete_all_cookies()

    def test_times_are_in_the_machine_s_zone(self):
        self.open("/#/machines/7/overview", ".rules .card")
        seen = dt.datetime.fromtimestamp(api.fixtures.devices[7]["last_seen_at"], ZoneInfo(api.fixtures.zone))
        hour = seen.hour % 12 or 12
        text = self.main_text()
        self.assertIn(f"{hour}:{seen.minute:02d}", text)
        utc = dt.datetime.fromtimestamp(api.fixtures.devices[7]["last_seen_at"], dt.timezone.utc)
        self.assertNotIn(f"{utc.hour % 12 or 12}:{utc.minute:02d} ", text.replace(f"{hour}:{seen.minute:02d}", ""))
        self.assertIn("Pacific/Kiritimati", text)

    def test_a_policy_signed_here_verifies_with_an_independent_hmac(self):
        self.open("/#/machines/7/policies", "#weekday-limit")
        limit = self.d.find_element("id", "weekday-limit")
        limit.clear()
        limit.send_keys("3")
        self.d.find_element("css selector", ".policy-form textarea").send_keys("games.example.com\n  *.videos.example.org  \n")
        self.d.find_element("css selector", ".policy-form button[type=submit]").click()
        self.enter_password()
        self.assertIn("command", self.wait_notice("ok"))
        self.assertEqual(len(api.signed), 1)
        signed = api.signed[0]
        self.assertTrue(signed["valid"], signed)
        payload = signed["command"]["payload"]
        self.assertEqual(payload["weekday"]["DAILY_LIMIT_HOURS"], 3)
        self.assertEqual(payload["weekend"], fake.policy()["weekend"])
        self.assertEqual(payload["DNS_BLOCKLIST_ADD"], ["games.example.com", "*.videos.example.org"])
        self.assertRegex(signed["command"]["nonce"], r"^[0-9a-f]{32}$")
        self.assertEqual(signed["command"]["signed_salt"], fake.SALT)
        self.assertGreater(signed["command"]["expires_at"], time.time() + 6 * 86400)
        self.assert_password_never_sent()

    def assert_password_never_sent(self):
        forms = {fake.PASSWORD, json.dumps(fake.PASSWORD)[1:-1], json.dumps(fake.PASSWORD, ensure_ascii=False)[1:-1]}
        for req in api.requests:
            blob = req["path"] + json.dumps(req["headers"]) + req["body"]
            for form in forms:
                self.assertNotIn(form, blob, req["path"])

    def test_a_policy_outside_the_caps_is_refused_before_signing(self):
        for field, value, words in [("weekday-limit", "0", "at least 1"), ("weekend-break", "75", "0 to 59")]:
            with self.subTest(field=field):
                self.open("/#/machines/7/policies", "#weekday-limit")
                box = self.d.find_element("id", field)
                box.clear()
                box.send_keys(value)
                self.d.find_element("css selector", ".policy-form button[type=submit]").click()
                self.assertIn(words, self.wait_notice("error"))
                self.assertFalse(self.d.execute_script("return !!document.querySelector('dialog[open]')"))
        self.d.find_element("id", "weekend-break").clear()
        self.d.find_element("css selector", ".policy-form textarea").send_keys("pool.ntp.org")
        self.d.find_element("css selector", ".policy-form button[type=submit]").click()
        self.assertIn("pool.ntp.org", self.wait_notice("error"))
        self.assertEqual(api.signed, [])

    def test_extra_time_signs_a_raise_and_a_held_restore_with_one_password(self):
        self.open("/#/machines/7/extra", ".tab-body .actions button")
        self.d.find_elements("css selector", ".tab-body .actions button")[1].click()  # two more hours
        self.enter_password()
        self.wait_notice("ok")
        self.assertEqual(len(api.signed), 2)
        raise_, restore = api.signed
        self.assertTrue(raise_["valid"] and restore["valid"])
        zone = ZoneInfo(api.fixtures.zone)
        today = dt.datetime.now(zone).date()
        midnight = int(dt.datetime.combine(today + dt.timedelta(days=1), dt.time(0), zone).timestamp())
        which = "weekend" if today.weekday() >= 5 else "weekday"
        base = fake.policy()
        self.assertEqual(raise_["command"]["payload"][which]["DAILY_LIMIT_HOURS"], base[which]["DAILY_LIMIT_HOURS"] + 2)
        self.assertEqual(raise_["command"]["expires_at"], midnight)
        self.assertIsNone(raise_["command"]["not_before"])
        self.assertEqual(restore["command"]["payload"], {"weekday": base["weekday"], "weekend": base["weekend"]})
        self.assertEqual(restore["command"]["not_before"], midnight)
        self.assertEqual(restore["command"]["restore_of"], raise_["command"]["id"])
        self.assertGreater(restore["command"]["expires_at"], midnight)
        self.assert_password_never_sent()
        # One password entry: the page asked once.
        self.assertEqual(self.d.execute_script("return document.querySelectorAll('dialog').length"), 0)

    def test_commands_show_their_lives_and_the_machine_s_reasons(self):
        stale = api.fixtures.stale_restore["id"]
        self.open("/#/machines/7/commands", ".commands li")
        self.d.execute_script("localStorage.setItem('hw.signedSalt', JSON.stringify({['7:' + arguments[0]]: 'ffeeddccbbaa99887766554433221100'}))", stale)
        self.open("/#/machines/7/commands", ".commands li")
        text = self.main_text()
        for words in ["Refused: the control password did not match", "The control password did not match the machine's",
                      "probably applied earlier", "Held until its time", "Expired", "Applied",
                      'Failed on the machine: <img src=x onerror="window.__pwned=1">',
                      "Stale: the machine's control password changed after the extra time was given"]:
            self.assertIn(words, text)
        self.assertEqual(text.count("Stale:"), 1)
        # Every other tab of the machine alerts too, and leads to the commands.
        self.open("/#/machines/7/overview", ".rules .card")
        alert = self.wait_for(".notice-warn[role=alert]")
        self.assertIn("the extra time would stay", alert.text)
        self.assertTrue(alert.find_element("css selector", "a").get_attribute("href").endswith("#/machines/7/commands"))

    def test_the_server_s_stale_mark_shows_in_a_browser_that_signed_nothing(self):
        fx = api.fixtures
        # The server marked the held restore; this browser remembers nothing of it. Another waiting
        # command names its salt and is not marked, whatever this browser remembers of it.
        fx.stale_restore.update(signed_salt="ffeeddccbbaa99887766554433221100", stale=True)
        fine = fx._add(7, state="queued", signed_salt=fake.SALT, stale=False)
        self.open("/#/machines/7/commands", ".commands li")
        self.d.execute_script("localStorage.setItem('hw.signedSalt', JSON.stringify({['7:' + arguments[0]]: '00'}))", fine["id"])
        self.open("/#/machines/7/commands", ".commands li")
        text = self.main_text()
        self.assertIn("Stale: the machine's control password changed after the extra time was given", text)
        self.assertEqual(text.count("Stale:"), 1)
        held = self.d.find_element("css selector", ".commands li.state-held")
        self.assertIn("Sign and send again", held.text)
        self.d.execute_script("localStorage.removeItem('hw.signedSalt')")
        # The list of alerts names the new kind in words.
        fx.alerts.insert(0, {"id": 4, "device_id": 7, "kind": "restore_stale", "created_at": fx.now - 60,
                             "detail": {"command_id": fx.stale_restore["id"], "password": "changed"}})
        self.open("/#/machines", ".machines li .badge")
        self.wait_for(".alert-restore_stale")
        self.assertIn("Extra time will stay: sign its return to the usual rules again", self.main_text())

    def test_pairing_by_code_shows_the_machine_then_approves(self):
        self.open("/pair?code=bcdfghjk", "#pair-found")
        text = self.main_text()
        for words in ["BCDF-GHJK", "Windows", "1.4.1", "198.51.100.23", "Kitchen laptop <img"]:
            self.assertIn(words, text + self.d.find_element("id", "pair-code").get_attribute("value"))
        self.d.find_element("css selector", ".pair-result button.primary").click()
        self.assertIn("Approved", self.wait_notice("ok"))
        self.assertEqual(api.fixtures.pairings["BCDFGHJK"]["state"], "approved")

    def test_unlock_says_a_pause_is_lifted_only_on_the_machine(self):
        self.open("/#/machines/7/unlock", "#unlock-pause")
        self.assertIn("can only be lifted on the machine itself", self.main_text())
        self.d.find_element("css selector", ".tab-body button[type=submit]").click()
        self.wait_notice("ok")
        sent = [json.loads(r["body"]) for r in api.requests if r["method"] == "POST" and r["path"].endswith("/commands")]
        self.assertEqual(sent, [{"action": "unlock", "payload": {"pause": True, "clear_password": False}}])

    def test_no_password_is_asked_over_plain_http_away_from_loopback(self):
        self.open("/#/machines/7/policies", "#weekday-limit", host="owner.test")
        self.assertFalse(self.d.execute_script("return window.isSecureContext"))
        self.d.find_element("css selector", ".policy-form button[type=submit]").click()
        self.wait_for("dialog[open]")
        self.assertFalse(self.d.execute_script("return !!document.querySelector('dialog[open] input[type=password]')"))
        self.assertIn("plain HTTP", self.d.find_element("css selector", "dialog[open]").text)


if SERVER_PEERS:
    import server_flow  # noqa: E402

    ServerFlow = server_flow.make_case(PageCase, None, PAGE_DIR)
    ServerFlow.__module__ = __name__  # so the shared browser of this module is up for it
    # The same flows with the server on PostgreSQL, in the same browser.
    ServerFlowPostgreSQL = server_flow.make_case(PageCase, None, PAGE_DIR, backend="postgres")
    ServerFlowPostgreSQL.__module__ = __name__
    ServerFlowPostgreSQL.__name__ = ServerFlowPostgreSQL.__qualname__ = "ServerFlowPostgreSQL"


if __name__ == "__main__":
    unittest.main(verbosity=2)
