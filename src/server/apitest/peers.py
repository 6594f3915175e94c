"""Misbehaving HTTP peers for hostile.sh: each connection is held open on
purpose, and the time at which the server ended it is measured without
reading the socket: the client's TCP state leaves ESTABLISHED (a FIN or a
reset came), or the server's end of it is gone from the kernel's table (ss;
a connection the kernel drops after a time-out sends the peer nothing).

  python3 peers.py MODE HOST PORT REQUEST LIMIT [SOURCES [PER_SOURCE]]

MODE    idle:  connect and send nothing;
        body:  a header announcing a body of 200000 bytes, then its first
               byte ("{"), then silence;
        flood: 10000 pipelined requests, and not one byte of the replies read
               (the receive buffer made small).
REQUEST "METHOD PATH", e.g. "PATCH /api/rolls/h1".
LIMIT   seconds to wait for the server to end every connection.
SOURCES comma-separated local addresses to connect from (default: any);
        PER_SOURCE connections from each (default 1).

When the environment variable READY names a file, it is created once every
peer is in place. Prints one JSON line: {"n": connections, "closed": [for
each, the seconds from then until the server ended it, or -1 if it did not
within LIMIT]}. Never more than a few hundred connections, to HOST only.
"""
import json
import os
import socket
import subprocess
import sys
import time

ESTABLISHED = 1  # tcpi_state, the first byte of struct tcp_info


def ended(s, server_side):
    try:
        if s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != ESTABLISHED:
            return True
        host, port = s.getsockname()
        return server_side is not None and f"{host}:{port}" not in server_side
    except OSError:
        return True


def server_ends(port):
    """The peers ("ip:port") of every TCP socket on the server's port, in any
    state; None when ss cannot tell."""
    try:
        out = subprocess.run(["ss", "-tnH", "state", "all", f"( sport = :{port} )"],
                             capture_output=True, text=True, timeout=10, check=True).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    return {line.split()[4] for line in out.splitlines() if len(line.split()) >= 5}


def main():
    mode, host, port, request, limit = sys.argv[1:6]
    port, limit = int(port), float(limit)
    sources = sys.argv[6].split(",") if len(sys.argv) > 6 and sys.argv[6] else [""]
    per = int(sys.argv[7]) if len(sys.argv) > 7 else 1
    method, path = request.split(" ", 1)
    head = f"{method} {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"

    socks = []
    for src in sources:
        for _ in range(per):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if mode == "flood":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            if src:
                s.bind((src, 0))
            s.connect((host, port))
            socks.append(s)

    for s in socks:
        try:
            if mode == "body":
                s.sendall((head + "Content-Type: application/json\r\nContent-Length: 200000\r\n\r\n{").encode())
            elif mode == "flood":
                s.setblocking(False)
                todo = ((head + "\r\n") * 10000).encode()
                until = time.monotonic() + 3
                while todo and time.monotonic() < until:
                    try:
                        todo = todo[s.send(todo):]
                    except BlockingIOError:
                        time.sleep(0.05)
        except OSError:
            pass  # already closed by the server: measured below

    t0 = time.monotonic()
    if os.environ.get("READY"):
        open(os.environ["READY"], "w").close()
    closed = [-1.0] * len(socks)
    while True:
        now = time.monotonic() - t0
        server_side = server_ends(port)
        for i, s in enumerate(socks):
            if closed[i] < 0 and ended(s, server_side):
                closed[i] = round(now, 2)
        if min(closed) >= 0 or now > limit:
            break
        time.sleep(0.2)
    print(json.dumps({"n": len(socks), "closed": closed}))
    for s in socks:
        s.close()


main()
