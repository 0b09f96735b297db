#!/usr/bin/env python3
"""A small HTTPS (or plain HTTP) update site for the tests, on 127.0.0.1 at a port of the system's choosing.

usage: site.py ROOT CERT KEY REQUEST_LOG [plain]

Serves the files of ROOT, over plain HTTP when "plain" is given. Besides plain files:
  /hop/N/PATH   answers 302 to /hop/N-1/PATH, and /hop/1/PATH to /PATH (N redirects in a row);
  /away/PORT/PATH  answers 302 to http://127.0.0.1:PORT/PATH (a plain HTTP site);
  a file whose name begins with "stall" is sent half, then nothing more until the client leaves.
Every requested path is appended to REQUEST_LOG before the answer. The first line on standard
output is "port N" once the site accepts connections.
"""
import http.server
import os
import select
import ssl
import sys

root, cert, key, request_log = sys.argv[1:5]
plain = sys.argv[5:6] == ["plain"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(request_log, "a") as log:
            log.write(self.path + "\n")
        parts = self.path.lstrip("/").split("/")
        if parts[0] == "hop" and len(parts) > 2:
            n = int(parts[1])
            rest = "/".join(parts[2:])
            self.send_response(302)
            self.send_header("Location", f"/hop/{n - 1}/{rest}" if n > 1 else "/" + rest)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] == "away" and len(parts) > 2:
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{int(parts[1])}/" + "/".join(parts[2:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(root, *parts)
        if ".." in parts or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if parts[-1].startswith("stall"):
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            # Hold the connection open and silent; the client's read time-out has to end it.
            select.select([self.connection], [], [], 300)
            self.close_connection = True
            return
        self.wfile.write(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if not plain:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"port {server.server_address[1]}", flush=True)
server.serve_forever()
