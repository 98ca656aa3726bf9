#!/usr/bin/env python3
"""A Fire TV's DIAL server, for tests: one application resource per name under /apps/.

Events go to stdout as JSON lines; commands come on stdin as JSON lines, each acknowledged
with {"event":"done"}:
  {"cmd":"set", "state":"running"|"stopped"|"absent", "afterLaunch":"running"|"stopped",
   "status":N, "away":true|false}
                   status: answer GETs with this code (and the state body) instead
                   away: close every connection without an answer, as a TV that is off
Every request is reported as {"event":"request","method":...,"path":...}.
An absent application is answered as the TV does: 404 with an HTML body "Error 404".
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

APP = "tv.orvano.mirror"
state = {"state": "stopped", "afterLaunch": "running", "status": None, "away": False}
lock = threading.Lock()
out_lock = threading.Lock()


def emit(event):
    with out_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def service_xml(app_state):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<service xmlns="urn:dial-multiscreen-org:schemas:dial" dialVer="1.7">\n'
            "  <name>%s</name>\n  <options allowStop=\"true\"/>\n  <state>%s</state>\n</service>\n"
            % (APP, app_state))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/xml; charset=utf-8" if code < 400 else "text/html")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def away(self):
        with lock:
            if not state["away"]:
                return False
        self.close_connection = True
        return True

    def known(self):
        with lock:
            return self.path == "/apps/" + APP and state["state"] != "absent"

    def do_GET(self):
        emit({"event": "request", "method": "GET", "path": self.path})
        if self.away():
            return
        if not self.known():
            self.reply(404, "<html><body>Error 404 Not Found</body></html>")
            return
        with lock:
            code = state["status"] or 200
            body = service_xml(state["state"])
        self.reply(code, body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        emit({"event": "request", "method": "POST", "path": self.path})
        if self.away():
            return
        if not self.known():
            self.reply(404, "<html><body>Error 404 Not Found</body></html>")
            return
        with lock:
            state["state"] = state["afterLaunch"]
        host = self.headers.get("Host", "127.0.0.1")
        self.reply(201, "", [("Location", "http://%s/apps/%s/run" % (host, APP))])


def main():
    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    server = ThreadingHTTPServer((host, 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit({"event": "ready", "port": server.server_address[1]})
    for line in sys.stdin:
        try:
            cmd = json.loads(line)
        except ValueError:
            continue
        if cmd.get("cmd") == "set":
            with lock:
                for key in ("state", "afterLaunch", "status", "away"):
                    if key in cmd:
                        state[key] = cmd[key]
        emit({"event": "done"})


if __name__ == "__main__":
    main()
