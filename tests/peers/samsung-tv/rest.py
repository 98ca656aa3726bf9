#!/usr/bin/env python3
"""A scripted HTTP peer: a Samsung TV's REST service on port 8001, the sender directory or
the support-list service, as a test tells it.

Commands arrive as JSON lines on stdin, events leave as JSON lines on stdout:
  {"cmd": "answer", "method": "GET", "path": "/api/...", "status": 200, "body": "..."}
  {"cmd": "answer", "method": "POST", "path": "/api/...", "silent": true}   never answers
Every request is reported as {"event": "request", "method", "path", "query"}; a request
without a script is answered 404. The first line is {"event": "ready", "port": n}.
"""
import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

answers = {}
lock = threading.Lock()


def emit(**event):
    with lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        parts = urlsplit(self.path)
        emit(event="request", method=self.command, path=parts.path,
             query={k: v[0] for k, v in parse_qs(parts.query).items()},
             headers={k: v for k, v in self.headers.items()})
        with lock:
            answer = answers.get((self.command, parts.path), {"status": 404, "body": "Not Found"})
        if answer.get("silent"):
            time.sleep(60)
            return
        body = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", answer.get("contentType", "application/json"))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.address, args.port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit(event="ready", port=server.server_address[1])
    for line in sys.stdin:
        try:
            command = json.loads(line)
        except ValueError:
            continue
        if command.get("cmd") == "answer":
            with lock:
                answers[(command["method"], command["path"])] = command
        emit(event="done", cmd=command.get("cmd"))


if __name__ == "__main__":
    main()
