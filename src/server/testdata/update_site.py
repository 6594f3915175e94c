#!/usr/bin/env python3
"""A local HTTPS update site for the self-update tests.

Usage: update_site.py ROOT CERT KEY. Prints the port it listens on
(127.0.0.1, chosen by the system), then serves files under ROOT until killed.
Path prefixes change the answer: /r-http/X redirects to plain http,
/r-https/X to https /X, /big/X answers 2 MiB, /missing/X answers 404, /ua the User-Agent sent."""
import http.server
import os
import ssl
import sys

root, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        p = self.path
        port = self.server.server_address[1]
        if p.startswith("/r-http/"):
            return self.answer(302, headers=[("Location", "http://127.0.0.1:%d/%s" % (port, p[8:]))])
        if p.startswith("/r-https/"):
            return self.answer(302, headers=[("Location", "/" + p[9:])])
        if p.startswith("/big/"):
            return self.answer(200, b" " * (2 << 20))
        if p == "/ua":
            return self.answer(200, self.headers.get("User-Agent", "").encode())
        if p.startswith("/missing/"):
            return self.answer(404, b"not here")
        path = os.path.join(root, p.lstrip("/"))
        if ".." in p or not os.path.isfile(path):
            return self.answer(404, b"not here")
        with open(path, "rb") as f:
            self.answer(200, f.read())


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
