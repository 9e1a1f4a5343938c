"""The owner's flows against the real hourwarden-cloud and the real `hourwarden service` in its
sandbox, in the browser the page tests share (browser_test.py loads these cases when the build has
the server). The machine's side is driven as the tray drives it: the pairing calls over HTTP and
the control protocol on the service's loopback port.

The flows run on SQLite, and again on PostgreSQL when the run has one (HW_TEST_POSTGRES_STATE: the
state folder of tests/cloud_server/postgres_fixture.sh); each run gets a database of its own.

Environment: HW_CLOUD_BINARY (hourwarden-cloud), HW_SANDBOX_SERVICE (hw_web_sandbox_service).
"""

import datetime as dt
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from zoneinfo import ZoneInfo

CLOUD = os.environ.get("HW_CLOUD_BINARY", "")
SANDBOX = os.environ.get("HW_SANDBOX_SERVICE", "")
OWNER = ("flow-owner@example.org", "flow owner password")
CONTROL_PASSWORD = "ctl pässwörd 🔑"
NEW_CONTROL_PASSWORD = "nëw ctl pässwörd 🗝"
POSTGRES_STATE = os.environ.get("HW_TEST_POSTGRES_STATE", "")
XSS_APP = '<img src=x onerror="window.__pwned=1">Game'


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def until(check, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def control(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def http_json(url, body=None, headers=None):
    req = urllib.request.Request(url, data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read() or b"null"), r.headers
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null"), e.headers


def postgres_admin_url():
    """The run's PostgreSQL admin URL, or (None, why) when the run has none."""
    if not POSTGRES_STATE:
        return None, "HW_TEST_POSTGRES_STATE is not set (run through ctest)"
    try:
        with open(os.path.join(POSTGRES_STATE, "url"), encoding="utf-8") as f:
            line = f.readline().strip()
    except OSError as e:
        return None, f"the PostgreSQL fixture wrote no URL ({e})"
    if not line or line.startswith("skip: "):
        return None, "PostgreSQL unavailable: " + (line[6:] or "no URL")
    return line, None


class PostgresDatabase:
    """A fresh database on the run's PostgreSQL, dropped again at the end."""

    counter = 0

    def __init__(self, admin_url):
        PostgresDatabase.counter += 1
        self.admin_url = admin_url
        self.name = f"hwweb_{os.getpid()}_{PostgresDatabase.counter}"  # ours: digits and letters only
        self._admin(f"CREATE DATABASE {self.name}")
        self.url = admin_url.rsplit("/", 1)[0] + "/" + self.name

    def _admin(self, statement):
        psql = shutil.which("psql")
        if not psql:
            raise RuntimeError("psql is missing (Debian package postgresql-client)")
        subprocess.run([psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.admin_url, "-c", statement],
                       check=True, capture_output=True, text=True, timeout=60)

    def drop(self):
        try:
            self._admin(f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
        except (subprocess.SubprocessError, RuntimeError):
            pass  # the fixture's cleanup removes the whole cluster anyway


class TestClock:
    """The server's time: the real time plus an offset, written to the file --test-clock-file names."""

    def __init__(self, path):
        self.path, self.offset, self.stopped = path, 0, threading.Event()
        self._write()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _write(self):
        with open(self.path + ".tmp", "w") as f:
            f.write(f"{int(time.time()) + self.offset}\n")
        os.replace(self.path + ".tmp", self.path)

    def _run(self):
        while not self.stopped.wait(0.25):
            self._write()

    def jump_to(self, unix_time):
        self.offset = int(unix_time - time.time())
        self._write()

    def stop(self):
        self.stopped.set()
        self.thread.join()


class WebhookReceiver:
    """An ntfy-like receiver on a free loopback port: keeps each POST's Title and body."""

    def __init__(self):
        received = self.received = []

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                received.append({"title": self.headers.get("Title", ""), "body": body})
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/topic"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Peers:
    """The server on a free loopback port with an owner, and the machine's service linked to nothing yet."""

    def __init__(self, page_dir, database=None):
        self.server = self.sandbox = self.server_log = self.cookie = self.clock = self.webhook = None
        self.database = database  # a PostgresDatabase, or None for SQLite in the data folder
        self.tmp = tempfile.mkdtemp(prefix="hw-flow-")
        try:
            self._start(page_dir)
        except BaseException:
            self.close()
            raise

    def _start(self, page_dir):
        self.port = free_port()
        self.origin = f"http://127.0.0.1:{self.port}"
        data = os.path.join(self.tmp, "data")
        os.makedirs(data)
        storage = ["--database", self.database.url] if self.database else ["--data", data]
        subprocess.run([CLOUD, "add-owner", *storage, "--email", OWNER[0]], input=OWNER[1] + "\n",
                       text=True, check=True, capture_output=True)
        self.server_log = open(os.path.join(self.tmp, "server.out"), "w")
        # The server's clock can jump to the machine's midnight; alerts go to a local receiver. Silence is
        # not what these flows look at, and a jump of hours would make the machine look silent.
        self.clock = TestClock(os.path.join(self.tmp, "clock"))
        self.webhook = WebhookReceiver()
        self.server = subprocess.Popen([CLOUD, "serve", *storage, "--listen", f"127.0.0.1:{self.port}",
                                        "--public-url", self.origin, "--web-root", page_dir,
                                        "--test-clock-file", self.clock.path, "--webhook-url", self.webhook.url,
                                        "--silent-after", "2592000"],
                                       stdout=self.server_log, stderr=subprocess.STDOUT)
        until(lambda: self._healthy(), 20, "the server's /healthz")
        self.sandbox = subprocess.Popen([SANDBOX, self.origin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.sandbox.stdout.readline()
        if not line:
            raise RuntimeError("the service sandbox did not start (its error is above)")
        hello = json.loads(line)
        self.control_port = hello["control_port"]
        self.install_dir = hello["install_dir"]
        self.service_log = hello["service_log"]
        until(lambda: self._started(), 60, "the service to finish starting")
        reply = control(self.control_port, {"action": "set_password", "payload": {"new_password": CONTROL_PASSWORD}})
        assert reply["ok"], reply
        self.control_password = CONTROL_PASSWORD
        self.device_id = None
        self.reporter_token = None

    def _healthy(self):
        try:
            with urllib.request.urlopen(self.origin + "/healthz", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def _started(self):
        try:
            return control(self.control_port, {"action": "status"})["data"].get("starting") is False
        except (OSError, ValueError, KeyError):
            return False

    def config(self):
        with open(os.path.join(self.install_dir, "config.json"), encoding="utf-8") as f:
            return json.load(f)

    def owner_api(self, path):
        """The owner API as a second client (its own session), to read what the page cannot show exactly."""
        if not self.cookie:
            status, body, headers = http_json(self.origin + "/api/v1/owner/login", {"email": OWNER[0], "password": OWNER[1]})
            assert status == 200, body
            self.cookie = headers["Set-Cookie"].split(";")[0]
        req = urllib.request.Request(self.origin + "/api/v1/owner/" + path, headers={"Cookie": self.cookie})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def close(self):
        if self.sandbox:
            self.sandbox.stdin.close()
            self.sandbox.stdout.close()
            try:
                self.sandbox.wait(30)
            except subprocess.TimeoutExpired:
                self.sandbox.kill()
                self.sandbox.wait()
        if self.server:
            self.server.terminate()
            try:
                self.server.wait(20)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        if self.server_log:
            self.server_log.close()
        if self.clock:
            self.clock.stop()
        if self.webhook:
            self.webhook.close()
        if self.database:
            self.database.drop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def make_case(base, browser_of, page_dir, backend="sqlite"):
    """The flow cases, on the page test's shared browser and helpers (base is its PageCase), with the
    server on SQLite or on PostgreSQL."""

    class ServerFlow(base):
        peers = None

        @classmethod
        def setUpClass(cls):
            database = None
            if backend == "postgres":
                url, why = postgres_admin_url()
                if not url:
                    if os.environ.get("CI") == "true":
                        raise RuntimeError(why)
                    raise unittest.SkipTest(why)
                database = PostgresDatabase(url)
            try:
                cls.peers = Peers(page_dir, database)
            except BaseException:
                if database:
                    database.drop()
                raise

        @classmethod
        def tearDownClass(cls):
            if cls.peers:
                cls.peers.close()

        def origin(self, host="127.0.0.1"):
            return self.peers.origin

        def sign_in(self):
            self.wait_for("#signin-email")
            self.d.find_element("id", "signin-email").send_keys(OWNER[0])
            self.d.find_element("id", "signin-password").send_keys(OWNER[1])
            self.d.find_element("css selector", "form button[type=submit]").click()

        def command_states(self):
            return self.peers.owner_api(f"devices/{self.peers.device_id}/commands?limit=50")["commands"]

        def send_policy(self, weekday_limit, additions="", password=None):
            self.open(f"/#/machines/{self.peers.device_id}/policies", "#weekday-limit")
            box = self.d.find_element("id", "weekday-limit")
            box.clear()
            box.send_keys(str(weekday_limit))
            if additions:
                self.d.find_element("css selector", ".policy-form textarea").send_keys(additions)
            self.d.find_element("css selector", ".policy-form button[type=submit]").click()
            self.enter_password(password or self.peers.control_password)
            self.wait_notice("ok")
            return self.command_states()[0]

        def wait_state(self, command_id, states, timeout=60):
            def state():
                for c in self.command_states():
                    if c["id"] == command_id and c["state"] in states:
                        return c
                return None
            return until(state, timeout, f"command {command_id} to become {states}")

        def test_1_pairing_started_by_the_machine_is_approved_in_the_page(self):
            p = self.peers
            status, pairing, _ = http_json(p.origin + "/api/v1/pairings",
                                           {"name": "Desk <b>PC</b>", "platform": "Linux", "agent_version": "1.4.1"})
            self.assertEqual(status, 200, pairing)
            self.open(pairing["verification_uri_complete"].replace(p.origin, ""), "#pair-found")
            text = self.main_text()
            self.assertIn("Desk <b>PC</b>", text)
            self.assertIn("Linux", text)
            self.assertIn("127.0.0.1", text)
            self.d.find_element("css selector", ".pair-result button.primary").click()
            self.wait_notice("ok")
            status, token, _ = http_json(p.origin + "/api/v1/pairings/token", {"device_code": pairing["device_code"]})
            self.assertEqual(status, 200, token)
            p.device_id = token["device"]["id"]
            linked = control(p.control_port, {"action": "link_account", "password": CONTROL_PASSWORD, "payload": {
                "token": token["token"], "base_url": p.origin, "device_id": p.device_id, "name": token["device"]["name"]}})
            self.assertTrue(linked["ok"], linked)
            p.reporter_token = linked["data"]["reporter_token"]
            # The tray's sampler reports today's applications; one of them is named with markup.
            until(lambda: self.peers.owner_api(f"devices/{p.device_id}")["device"]["today"], 30, "the first sync")
            p.zone = self.peers.owner_api(f"devices/{p.device_id}")["device"]["time_zone"]
            today = dt.datetime.now(ZoneInfo(p.zone)).date().isoformat()
            reported = control(p.control_port, {"action": "report_app_usage", "payload": {
                "reporter_token": p.reporter_token, "date": today,
                "rows": [{"app": XSS_APP, "exe_path": "/opt/game/<b>game</b>", "seconds": 1500},
                         {"app": "Firefox", "exe_path": "/usr/lib/firefox/firefox", "seconds": 600}]}})
            self.assertTrue(reported["ok"], reported)
            self.open("/#/machines", ".machines li .badge")
            text = self.main_text()
            self.assertIn("Desk <b>PC</b>", text)
            self.assertIn("Enforcing", text)
            self.assertIn(f"{p.zone} (the machine's own)", text)

        def test_2_usage_and_applications_arrive_and_names_stay_text(self):
            p = self.peers
            until(lambda: self.peers.owner_api(f"devices/{p.device_id}/apps?date="
                                               + dt.datetime.now(ZoneInfo(p.zone)).date().isoformat())["apps"], 30, "the applications")
            # The link event comes with a later report than the first figures; the page reads events once.
            until(lambda: [e for e in p.owner_api(f"devices/{p.device_id}/events")["events"] if e["kind"] == "agent_linked"],
                  30, "the link event")
            self.open(f"/#/machines/{p.device_id}/reports", ".bars li")
            self.wait_for("canvas")
            self.assertIn(XSS_APP, self.main_text())
            self.assertIn("/opt/game/<b>game</b>", self.main_text())
            self.assertIsNone(self.d.execute_script("return window.__pwned"))
            self.assertEqual(self.d.execute_script("return document.querySelectorAll('img, b').length"), 0)
            self.assertIn("Linked", self.main_text())  # the link event, in the timeline

        def test_3_a_policy_signed_in_the_browser_is_applied_by_the_machine(self):
            cmd = self.send_policy(7, "games.example.com\n")
            done = self.wait_state(cmd["id"], {"applied", "rejected", "failed"})
            self.assertEqual((done["state"], done["result"]), ("applied", "ok"))
            cfg = self.peers.config()
            self.assertEqual(cfg["weekday"]["DAILY_LIMIT_HOURS"], 7)
            self.assertIn("games.example.com", cfg["DNS_BLOCKLIST"])
            self.open(f"/#/machines/{self.peers.device_id}/commands", ".commands li")
            self.assertIn("Applied", self.main_text())

        def test_4_a_wrong_control_password_reads_as_such(self):
            cmd = self.send_policy(6, password="not the password")
            done = self.wait_state(cmd["id"], {"applied", "rejected", "failed"})
            self.assertEqual(done["result"], "rejected: bad signature")
            self.assertEqual(self.peers.config()["weekday"]["DAILY_LIMIT_HOURS"], 7)
            self.open(f"/#/machines/{self.peers.device_id}/commands", ".commands li")
            self.assertIn("Refused: the control password did not match", self.main_text())

        def test_5_extra_time_raises_now_and_holds_the_restore_until_the_machine_s_midnight(self):
            p = self.peers
            before = p.config()
            self.open(f"/#/machines/{p.device_id}/extra", ".tab-body .actions button")
            self.d.find_elements("css selector", ".tab-body .actions button")[0].click()
            self.enter_password(p.control_password)
            self.wait_notice("ok")
            cmds = self.command_states()
            restore, raise_ = cmds[0], cmds[1]
            self.assertEqual(restore["restore_of"], raise_["id"])
            zone = ZoneInfo(p.zone)
            today = dt.datetime.now(zone).date()
            midnight = int(dt.datetime.combine(today + dt.timedelta(days=1), dt.time(0), zone).timestamp())
            self.assertEqual(restore["not_before"], midnight)
            self.assertEqual(restore["state"], "held")
            done = self.wait_state(raise_["id"], {"applied", "rejected", "failed", "expired"})
            self.assertEqual((done["state"], done["result"]), ("applied", "ok"), done)
            which = "weekend" if today.weekday() >= 5 else "weekday"
            self.assertEqual(p.config()[which]["DAILY_LIMIT_HOURS"], before[which]["DAILY_LIMIT_HOURS"] + 1)
            # Held, so the machine has not been sent the restore.
            time.sleep(3)
            self.assertEqual([c["state"] for c in self.command_states() if c["id"] == restore["id"]], ["held"])
            type(self).extra = {"restore": restore, "raise": raise_, "midnight": midnight, "which": which,
                                "limit": before[which]["DAILY_LIMIT_HOURS"]}

        def test_5b_a_password_change_on_the_machine_marks_the_restore_stale_for_any_browser(self):
            p, extra = self.peers, type(self).extra
            restore = extra["restore"]
            old_salt = p.owner_api(f"devices/{p.device_id}")["device"]["status"]["control_salt"]
            self.assertEqual(restore["signed_salt"], old_salt)
            self.assertFalse(restore["stale"])
            # Someone changes the control password on the machine, as the tray does.
            changed = control(p.control_port, {"action": "change_password", "password": p.control_password,
                                               "payload": {"new_password": NEW_CONTROL_PASSWORD}})
            self.assertTrue(changed["ok"], changed)
            p.control_password = NEW_CONTROL_PASSWORD
            until(lambda: p.owner_api(f"devices/{p.device_id}")["device"]["status"].get("control_salt") not in (None, old_salt),
                  60, "the new salt in the machine's report")
            # A browser that never signed anything: no cookies, nothing stored by the page.
            self.d.delete_all_cookies()
            self.d.get(self.origin() + "/assets/app.css")
            self.d.execute_script("localStorage.clear(); sessionStorage.clear()")
            self.open(f"/#/machines/{p.device_id}/commands", ".commands li")
            self.assertIsNone(self.d.execute_script("return localStorage.getItem('hw.signedSalt')"))
            item = self.d.find_element("css selector", f".commands li.state-held")
            self.assertIn("Stale: the machine's control password changed after the extra time was given", item.text)
            again = [b for b in item.find_elements("css selector", "button") if b.text == "Sign and send again"]
            self.assertEqual(len(again), 1, item.text)
            # The owner hears it once, wherever they are.
            hooks = until(lambda: [h for h in p.webhook.received if "extra time will stay" in h["title"]], 60, "the alert")
            self.assertIn('"Desk <b>PC</b>"', hooks[0]["title"])
            self.assertIn("until you sign the return again", hooks[0]["body"])
            # Signed again with the new password: a new held restore at the same midnight, not stale.
            again[0].click()
            self.enter_password(NEW_CONTROL_PASSWORD)
            self.wait_notice("ok")
            cmds = {c["id"]: c for c in self.command_states()}
            self.assertEqual(cmds[restore["id"]]["state"], "cancelled")
            fresh = [c for c in cmds.values() if c["restore_of"] == extra["raise"]["id"] and c["state"] == "held"]
            self.assertEqual(len(fresh), 1, cmds)
            self.assertEqual(fresh[0]["not_before"], extra["midnight"])
            self.assertFalse(fresh[0]["stale"])
            self.assertNotEqual(fresh[0]["signed_salt"], old_salt)
            self.assertEqual(len([h for h in p.webhook.received if "extra time will stay" in h["title"]]), 1)
            extra["restore"] = fresh[0]

        def test_6_an_unlock_pauses_the_machine(self):
            p = self.peers
            self.open(f"/#/machines/{p.device_id}/unlock", "#unlock-pause")
            self.d.find_element("css selector", ".tab-body button[type=submit]").click()
            self.wait_notice("ok")
            until(lambda: p.config().get("paused") is True, 60, "the pause")
            until(lambda: p.owner_api(f"devices/{p.device_id}")["device"]["status"]["paused"], 30, "the paused report")
            self.open("/#/machines", ".machines li .badge")
            self.assertIn("Paused", self.main_text())

        def test_8_the_held_restore_is_released_at_the_machine_s_midnight(self):
            p, extra = self.peers, type(self).extra
            p.clock.jump_to(extra["midnight"] + 2)
            done = self.wait_state(extra["restore"]["id"], {"applied", "rejected", "failed", "cancelled", "expired"})
            self.assertEqual((done["state"], done["result"]), ("applied", "ok"), done)
            self.assertGreaterEqual(done["delivered_at"], extra["midnight"])
            self.assertEqual(p.config()[extra["which"]]["DAILY_LIMIT_HOURS"], extra["limit"])

        def test_9_a_loosening_on_the_machine_alerts_the_owner(self):
            p = self.peers
            self.assertEqual([h for h in p.webhook.received if "rules loosened" in h["title"]], [])
            # An administrator raises the limit in the machine's own file; its next report shows it.
            path = os.path.join(p.install_dir, "config.json")
            cfg = p.config()
            cfg["weekday"]["DAILY_LIMIT_HOURS"] = cfg["weekday"]["DAILY_LIMIT_HOURS"] + 5
            with open(path + ".new", "w", encoding="utf-8") as f:
                json.dump(cfg, f)
            os.replace(path + ".new", path)
            hooks = until(lambda: [h for h in p.webhook.received if "rules loosened" in h["title"]], 60, "the alert")
            self.assertEqual(len(hooks), 1, hooks)
            self.assertIn('"Desk <b>PC</b>"', hooks[0]["title"])
            self.assertIn(f"daily limit (weekday) from {cfg['weekday']['DAILY_LIMIT_HOURS'] - 5} to "
                          f"{cfg['weekday']['DAILY_LIMIT_HOURS']} hours", hooks[0]["body"])
            alerts = p.owner_api(f"devices/{p.device_id}/alerts")["alerts"]
            self.assertEqual([a["kind"] for a in alerts if a["kind"] == "policy_loosened"], ["policy_loosened"])

        def test_7_the_page_works_under_a_path_prefix(self):
            # A second server on its own data, mounted under /hw as behind a reverse proxy.
            data = os.path.join(self.peers.tmp, "prefixed")
            os.makedirs(data)
            subprocess.run([CLOUD, "add-owner", "--data", data, "--email", OWNER[0]], input=OWNER[1] + "\n",
                           text=True, check=True, capture_output=True)
            port = free_port()
            origin = f"http://127.0.0.1:{port}"
            server = subprocess.Popen([CLOUD, "serve", "--data", data, "--listen", f"127.0.0.1:{port}", "--public-url",
                                       origin + "/hw", "--base-path", "/hw", "--web-root", page_dir],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            try:
                until(lambda: self._answers(origin + "/hw/healthz"), 20, "the prefixed server")
                self.d.get(origin + "/hw/pair?code=bcdf-ghjk")
                self.sign_in()
                self.wait_for("#pair-code")
                self.assertEqual(self.d.find_element("id", "pair-code").get_attribute("value"), "BCDF-GHJK")
                self.assertIn("No pending request has this code", self.wait_notice("error"))
                self.d.get(origin + "/hw/?again=1#/machines")
                until(lambda: "No machine is linked yet" in self.main_text(), 10, "the empty list")
                self.assertEqual(self.d.execute_script("return window.__csp"), [])
            finally:
                server.terminate()
                server.wait(20)

        @staticmethod
        def _answers(url):
            try:
                with urllib.request.urlopen(url, timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False

    if backend != "sqlite":
        # Neither is about storage: the SQLite run covers them.
        ServerFlow.test_4_a_wrong_control_password_reads_as_such = None
        ServerFlow.test_7_the_page_works_under_a_path_prefix = None
    return ServerFlow
