#!/usr/bin/env python3
"""Linux loopback HTTP servers for the Windows edition's HTTP tests under
Wine: one server, paths for each case. Writes its port to the file named by
the first argument and serves until that file is removed (checked every
second) or 10 minutes have passed, whichever is first.

  /whole/N     N bytes of a known pattern, whole
  /cut/N       declares N bytes, sends half, closes
  /stall       declares 1000 bytes, sends 10, then nothing for 30 s
  /range/N     N bytes; honours "Range: bytes=A-" with 206 and Content-Range
"""
import os
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        kind = parts[0]
        n = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 1000
        body = pattern(n)
        if kind == "whole":
            self.send(200, body)
        elif kind == "cut":
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(body[: n // 2])
            self.wfile.flush()
            self.close_connection = True
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(body[:10])
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
        elif kind == "range":
            got = self.headers.get("Range", "")
            if got.startswith("bytes=") and got.endswith("-") and got[6:-1].isdigit():
                start = int(got[6:-1])
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, n - 1, n))
                self.send_header("Content-Length", str(n - start))
                self.end_headers()
                self.wfile.write(body[start:])
            else:
                self.send(200, body)
        else:
            self.send(404, b"not here")

    def send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


def main():
    port_file = sys.argv[1]
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, port_file)
    deadline = time.monotonic() + 600
    while os.path.exists(port_file) and time.monotonic() < deadline:
        time.sleep(1)
    server.shutdown()


if __name__ == "__main__":
    main()
