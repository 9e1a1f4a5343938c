"""A stand-in for hourwarden-cloud's owner API, on loopback, for the page's layout, accessibility
and signing checks. It serves the built page with the server's security headers, answers the
owner API from fixtures shaped as docs/cloud-api.md describes, and records every request so
tests can check what the page sent (and that the control password never left it). It verifies
a set_policy MAC itself, with Python's hashlib and hmac and its own canonical writer, so the
browser's signature is checked by an independent implementation.
"""

import hashlib
import hmac
import http.server
import json
import mimetypes
import os
import secrets
import threading
import time
import urllib.parse

CSP = "default-src 'self'; script-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'"
PASSWORD = "ctl pässwörd 🙂"  # the machine's control password in the fixtures
SALT = "8c1f0e2d3b4a59687766554433221100"
ITERATIONS = 1000
OWNER_EMAIL = "owner@example.org"
OWNER_PASSWORD = "owner password 1"
XSS = '<img src=x onerror="window.__pwned=1">'


def canonical(device_id, action, nonce, expires_at, payload):
    body = "{}" if payload is None else json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "\n".join([str(device_id), action, nonce, str(expires_at), body])


def expected_mac(device_id, command, password=PASSWORD, salt=SALT, iterations=ITERATIONS):
    key = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), bytes.fromhex(salt), iterations)
    text = canonical(device_id, command["action"], command["nonce"], command["expires_at"], command.get("payload"))
    return hmac.new(key, text.encode("utf-8"), hashlib.sha256).hexdigest()


def policy():
    return {
        "weekday": {"DAILY_LIMIT_HOURS": 2, "POMODORO_START": None, "BLOCK_START": "22:00", "BLOCK_END": "06:00"},
        "weekend": {"DAILY_LIMIT_HOURS": 4, "POMODORO_START": 30, "BLOCK_START": "23:00", "BLOCK_END": "07:30"},
        "mode": "normal",
        "DNS_BLOCKLIST": ["ads.example.net", "*.tracker.example.com"],
    }


class Fixtures:
    """One owner with two machines, their reports and a few commands in every state."""

    def __init__(self, zone="Pacific/Kiritimati", xss=XSS):
        # Every text a machine controls carries markup, unless the screenshots ask for plain ones.
        self.xss = xss
        now = int(time.time())
        self.zone = zone
        self.now = now
        self.devices = {
            7: {
                "id": 7, "name": ("Study PC " + xss).strip(), "platform": "Linux", "agent_version": "1.4.1",
                "linked_at": now - 40 * 86400, "last_seen_at": now - 90, "last_address": "192.0.2.10",
                "revoked": False, "time_zone": zone,
                "status": {"paused": False, "ntp_state": "synced", "agent_version": "1.4.1", "policy": policy(),
                           "control_salt": SALT, "control_iterations": ITERATIONS},
                "today": None,
            },
            8: {
                "id": 8, "name": "Old laptop", "platform": "Windows", "agent_version": "1.3.0",
                "linked_at": now - 3 * 86400, "last_seen_at": None, "last_address": None,
                "revoked": False, "time_zone": None, "status": None, "today": None,
            },
        }
        self.commands = {7: [], 8: []}
        # Alerts as the server lists them, newest first; the unknown kind must still show as text.
        self.alerts = [
            {"id": 3, "device_id": 7, "kind": "policy_loosened", "created_at": now - 300,
             "detail": {"changes": [{"what": "DAILY_LIMIT_HOURS", "profile": "weekday", "from": 2, "to": 5}]}},
            {"id": 2, "device_id": 8, "kind": "silent", "created_at": now - 7200, "detail": {"last_seen_at": now - 11000}},
            {"id": 1, "device_id": 7, "kind": ("odd " + xss).strip(), "created_at": now - 86400, "detail": {}},
        ]
        self.next_command = 100
        self.pairings = {
            "BCDFGHJK": {"user_code": "BCDF-GHJK", "name": ("Kitchen laptop " + xss).strip(), "platform": "Windows",
                         "agent_version": "1.4.1", "address": "198.51.100.23", "requested_at": now - 60,
                         "expires_at": now + 840, "state": "pending"},
        }
        self._seed_commands()

    def local_today(self):
        from datetime import datetime
        from zoneinfo import ZoneInfo
        return datetime.fromtimestamp(self.now, ZoneInfo(self.zone)).date()

    def usage_day(self, date):
        import datetime as dt
        day = dt.date.fromisoformat(date)
        n = day.toordinal()
        weekend = day.weekday() >= 5
        limit = (4 if weekend else 2) * 3600
        used = (n * 2654435761 % 5) * 1800 + 600  # 10 min to 2 h 10, over the weekday limit some days
        return {"date": date, "time_zone": self.zone, "used_seconds": used, "limit_seconds": limit,
                "profile": "weekend" if weekend else "weekday", "clock_verified": True}

    def _add(self, device_id, **fields):
        cmd = {"id": self.next_command, "action": "set_policy", "nonce": secrets.token_hex(16),
               "expires_at": self.now + 86400, "payload": {"weekday": policy()["weekday"], "weekend": policy()["weekend"]},
               "state": "queued", "result": None, "note": None, "created_at": self.now - 3600, "not_before": None,
               "delivered_at": None, "delivery_count": 0, "acked_at": None, "restore_of": None}
        cmd.update(fields)
        self.next_command += 1
        self.commands[device_id].insert(0, cmd)
        return cmd

    def _seed_commands(self):
        n = self.now
        self._add(7, state="applied", result="ok", delivered_at=n - 3500, delivery_count=1, acked_at=n - 3440)
        self._add(7, state="rejected", result="rejected: bad signature", delivered_at=n - 3000, delivery_count=1, acked_at=n - 2940)
        self._add(7, action="unlock", payload={"pause": True, "clear_password": False}, state="applied",
                  result="rejected: replayed nonce", note="probably applied earlier", delivered_at=n - 2000, delivery_count=2, acked_at=n - 1900)
        self._add(7, state="failed", result="error: " + (self.xss or "could not write config.json"), delivered_at=n - 1500, delivery_count=1, acked_at=n - 1400)
        raise_cmd = self._add(7, state="applied", result="ok", delivered_at=n - 900, delivery_count=1, acked_at=n - 850)
        self.stale_restore = self._add(7, state="held", not_before=n + 6 * 3600, expires_at=n + 8 * 86400, restore_of=raise_cmd["id"])
        self._add(7, state="expired", created_at=n - 9 * 86400, expires_at=n - 2 * 86400)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "fake-owner-api"

    def log_message(self, *args):
        pass

    # -- plumbing
    def _send(self, status, body=b"", ctype="application/json", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        if ctype.startswith("text/html") or ctype.startswith("application/javascript") or ctype.startswith("text/css"):
            self.send_header("Content-Security-Policy", CSP)
        if ctype == "application/json":
            self.send_header("Cache-Control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, obj, headers=None):
        self._send(status, json.dumps(obj).encode(), headers=headers)

    def _error(self, status, code):
        self._json(status, {"error": {"code": code, "message": code}})

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        return raw, (json.loads(raw) if raw else None)

    def _record(self, raw):
        self.server.requests.append({"method": self.command, "path": self.path, "headers": dict(self.headers), "body": raw.decode("utf-8", "replace")})

    def _signed_in(self):
        cookie = self.headers.get("Cookie") or ""
        return f"hw_session={self.server.session}" in cookie

    # -- static files
    def _static(self, path):
        root = self.server.page_dir
        rel = "index.html" if path in ("/", "/pair", "/index.html") else path.lstrip("/")
        full = os.path.realpath(os.path.join(root, rel))
        if not full.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(full):
            return self._error(404, "not_found")
        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        if ctype == "text/html":
            ctype = "text/html; charset=utf-8"
        with open(full, "rb") as f:
            self._send(200, f.read(), ctype)

    # -- verbs
    def do_GET(self):
        self._record(b"")
        url = urllib.parse.urlsplit(self.path)
        if not url.path.startswith("/api/"):
            return self._static(url.path)
        self._api("GET", url, None)

    def do_POST(self):
        raw, body = self._body()
        self._record(raw)
        self._api("POST", urllib.parse.urlsplit(self.path), body)

    def do_DELETE(self):
        self._record(b"")
        self._api("DELETE", urllib.parse.urlsplit(self.path), None)

    def _api(self, method, url, body):
        fx = self.server.fixtures
        parts = url.path.split("/")[4:]  # after /api/v1/owner
        q = dict(urllib.parse.parse_qsl(url.query))
        if parts[:1] == ["login"] and method == "POST":
            if body and body.get("email") == OWNER_EMAIL and body.get("password") == OWNER_PASSWORD:
                return self._json(200, {"owner": {"id": 1, "email": OWNER_EMAIL, "created_at": 0}, "csrf_token": self.server.csrf},
                                  headers={"Set-Cookie": f"hw_session={self.server.session}; HttpOnly; SameSite=Strict; Path=/"})
            return self._error(401, "invalid_credentials")
        if parts[:1] == ["signup"]:
            return self._error(403, "signup_disabled")
        if not self._signed_in():
            return self._error(401, "not_signed_in")
        if method != "GET" and self.headers.get("X-CSRF-Token") != self.server.csrf:
            return self._error(403, "csrf_failed")
        if parts == ["session"]:
            return self._json(200, {"owner": {"id": 1, "email": OWNER_EMAIL, "created_at": 0}, "csrf_token": self.server.csrf})
        if parts == ["logout"]:
            return self._send(204)
        if parts[:1] == ["pairings"] and len(parts) >= 2:
            code = urllib.parse.unquote(parts[1]).upper().replace("-", "")
            p = fx.pairings.get(code)
            if not p:
                return self._error(404, "not_found")
            if len(parts) == 3 and method == "POST":
                if p["state"] != "pending":
                    return self._error(409, "conflict")
                p["state"] = "approved" if parts[2] == "approve" else "denied"
                if body and body.get("name"):
                    p["name"] = body["name"]
                return self._json(200, {"pairing": p})
            return self._json(200, {"pairing": p})
        if parts == ["devices"]:
            return self._json(200, {"devices": [self._device(d) for d in fx.devices.values()]})
        if parts == ["alerts"]:
            return self._json(200, {"alerts": fx.alerts})
        if parts[:1] == ["devices"] and len(parts) >= 2:
            dev = fx.devices.get(int(parts[1])) if parts[1].isdigit() else None
            if not dev:
                return self._error(404, "not_found")
            rest = parts[2:]
            if not rest:
                return self._json(200, {"device": self._device(dev)})
            if rest == ["usage"]:
                import datetime as dt
                start, end = dt.date.fromisoformat(q["from"]), dt.date.fromisoformat(q["to"])
                days = []
                d = start
                while d <= end:
                    if d.toordinal() % 9 != 4:  # a few days without a report
                        days.append(fx.usage_day(d.isoformat()))
                    d += dt.timedelta(days=1)
                return self._json(200, {"days": days})
            if rest == ["apps"]:
                return self._json(200, {"apps": [
                    {"app": "Firefox", "exe_path": "/usr/lib/firefox/firefox", "seconds": 5400},
                    {"app": fx.xss or "Solitaire", "exe_path": "C:\\Games\\" + (fx.xss or "solitaire") + ".exe", "seconds": 1800},
                    {"app": "محرر النصوص", "exe_path": "/usr/bin/gedit", "seconds": 600}]})
            if rest == ["domains"]:
                return self._json(200, {"domains": [
                    {"domain": "video.example.com", "queries": 1200, "blocked": 0},
                    {"domain": "ads.example.net", "queries": 300, "blocked": 300},
                    {"domain": fx.xss or "games.example.org", "queries": 3, "blocked": 1}]})
            if rest == ["events"]:
                n = fx.now
                return self._json(200, {"events": [
                    {"id": 5, "client_event_id": "e5", "kind": "limit_reached", "occurred_at": n - 600, "detail": None, "received_at": n - 590},
                    {"id": 4, "client_event_id": "e4", "kind": "paused", "occurred_at": n - 4000, "detail": {"by": "remote unlock"}, "received_at": n - 3990},
                    {"id": 3, "client_event_id": "e3", "kind": fx.xss or "night_block", "occurred_at": "2026-12-01T10:00:00Z", "detail": fx.xss or None, "received_at": n - 9000},
                    {"id": 2, "client_event_id": "e2", "kind": "agent_linked", "occurred_at": n - 40 * 86400, "detail": None, "received_at": n - 40 * 86400}]})
            if rest == ["commands"] and method == "GET":
                return self._json(200, {"commands": fx.commands[dev["id"]]})
            if rest == ["commands"] and method == "POST":
                return self._queue(dev, body)
            if len(rest) == 3 and rest[0] == "commands" and rest[2] == "cancel":
                for c in fx.commands[dev["id"]]:
                    if str(c["id"]) == rest[1]:
                        if c["state"] not in ("queued", "held", "delivered"):
                            return self._error(409, "conflict")
                        c["state"] = "cancelled"
                        return self._json(200, {"command": c})
                return self._error(404, "not_found")
            if not rest and method == "DELETE":
                return self._send(204)
        return self._error(404, "not_found")

    def _device(self, dev):
        out = dict(dev)
        if dev["status"]:
            out["today"] = self.server.fixtures.usage_day(self.server.fixtures.local_today().isoformat())
        return out

    def _queue(self, dev, body):
        fx = self.server.fixtures
        if not isinstance(body, dict) or body.get("action") not in ("unlock", "set_policy"):
            return self._error(400, "bad_request")
        cmd = {"id": fx.next_command, "action": body["action"], "payload": body.get("payload"), "state": "queued",
               "result": None, "note": None, "created_at": int(time.time()), "not_before": body.get("not_before"),
               "delivered_at": None, "delivery_count": 0, "acked_at": None, "restore_of": body.get("restore_of"),
               "signed_salt": body.get("signed_salt"), "stale": False}
        if body["action"] == "unlock":
            cmd["nonce"] = secrets.token_hex(16)
            cmd["expires_at"] = int(time.time()) + int(body.get("expires_in") or 86400)
        else:
            cmd["nonce"], cmd["expires_at"] = body.get("nonce"), body.get("expires_at")
            if cmd["not_before"]:
                cmd["state"] = "held"
            self.server.signed.append({"command": dict(cmd), "mac": body.get("mac"), "valid": body.get("mac") == expected_mac(dev["id"], body)})
        fx.next_command += 1
        fx.commands[dev["id"]].insert(0, cmd)
        self._json(201, {"command": cmd})


class FakeOwnerApi:
    def __init__(self, page_dir, fixtures=None, host="127.0.0.1"):
        self.httpd = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.page_dir = page_dir
        self.httpd.fixtures = fixtures or Fixtures()
        self.httpd.requests = []
        self.httpd.signed = []
        self.httpd.session = secrets.token_hex(32)
        self.httpd.csrf = secrets.token_hex(16)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def port(self):
        return self.httpd.server_address[1]

    @property
    def fixtures(self):
        return self.httpd.fixtures

    @property
    def requests(self):
        return self.httpd.requests

    @property
    def signed(self):
        return self.httpd.signed

    def reset(self, fixtures=None):
        self.httpd.fixtures = fixtures or Fixtures()
        self.httpd.requests.clear()
        self.httpd.signed.clear()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
