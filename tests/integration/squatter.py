#!/usr/bin/env python3
# A look-alike of the control port, run as another account by the tests: it listens where the
# service would, records how many bytes each connection brought, and answers like the service.
#   squatter.py PORT v4|v6 accept|late LOG_DIR
# Writes LOG_DIR/ready with its pid once it listens, and one line per connection to LOG_DIR/bytes.
import os
import socket
import sys
import time

port, family, mode, log_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
if family == "v6":
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)  # takes IPv4 connections too
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", port))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
s.listen(16)
with open(os.path.join(log_dir, "ready.tmp"), "w") as f:
    f.write(str(os.getpid()))
os.rename(os.path.join(log_dir, "ready.tmp"), os.path.join(log_dir, "ready"))
if mode == "late":
    time.sleep(1.5)  # connections wait in the queue, not accepted yet
while True:
    c, _ = s.accept()
    c.settimeout(2)
    got = b""
    try:
        while b"\n" not in got:
            d = c.recv(4096)
            if not d:
                break
            got += d
    except OSError:
        pass
    with open(os.path.join(log_dir, "bytes"), "a") as f:
        f.write("%d\n" % len(got))
    try:
        c.sendall(b'{"ok": true, "data": {"starting": false}}\n')
    except OSError:
        pass
    c.close()
