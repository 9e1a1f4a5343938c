#!/usr/bin/python3
# The cloud's sync endpoint as an idle linked machine meets it: every POST to /api/v1/sync is
# answered 200 with no commands. Plain HTTP on 127.0.0.1 only. Prints "PORT <n>" once listening,
# then "SYNC" for every sync it answered.
import http.server
import json


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        if self.path != "/api/v1/sync":
            self.send_error(404)
            return
        print("SYNC", flush=True)
        body = json.dumps({"commands": []}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
