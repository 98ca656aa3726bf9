#!/usr/bin/env python3
"""A Roku player with our receiver channel, for tests.

ECP over HTTP (query/apps, launch/<id>, launch/11 for the channel store) and the channel's
control socket, both on 127.0.0.1 or the namespace's address. Events go to stdout as JSON
lines; commands come on stdin as JSON lines:
  {"cmd":"set", "installed":bool, "silent":bool, "refuse":bool, "fetchSeconds":N, "fetchPath":FILE}
  {"cmd":"send", "data":TEXT}   writes TEXT as it is on the open control connection
  {"cmd":"close"}               closes the open control connection
  {"cmd":"flood", "data":TEXT, "bytes":N}
                                writes TEXT over and over on the open control connection as fast
                                as the reader takes it, until the connection ends or N bytes (when
                                given) are out: {"event":"stalled","bytes":N} once the reader took
                                nothing for half a second, {"event":"flood-ended","bytes":N} at the end
Each command is acknowledged with {"event":"done"}.
"""
import json
import select
import socket
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHANNEL_ID = "483617"
state = {"installed": True, "silent": False, "refuse": False, "fetchSeconds": 0, "fetchPath": None}
lock = threading.Lock()
out_lock = threading.Lock()
release = threading.Event()


def emit(event):
    with out_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def apps_body():
    lines = ['<?xml version="1.0" encoding="UTF-8" ?>', "<apps>",
             '\t<app id="12" subtype="ndka" type="appl" version="4.2.81179021">Netflix</app>']
    if state["installed"]:
        lines.append('\t<app id="%s" subtype="rsga" type="appl" version="1.2.3">Orvanelle Receiver</app>' % CHANNEL_ID)
    lines.append('\t<app id="2213" type="appl" version="4.1.1218">Roku Media Player</app>')
    lines.append("</apps>")
    return "\n".join(lines) + "\n"


def fetch(url, seconds, path):
    # Pulls what it was launched with, as the channel's player would, for a bounded time.
    def run():
        got = 0
        try:
            # A busy machine may be slow to answer; once the stream flows, three quiet seconds
            # mean it has ended.
            with urllib.request.urlopen(url, timeout=60) as r, open(path, "wb") as f:
                try:
                    r.fp.raw._sock.settimeout(3)
                except AttributeError:
                    pass
                end = time.time() + seconds
                while time.time() < end:
                    chunk = r.read1(65536)
                    if not chunk:
                        break
                    f.write(chunk)
                    got += len(chunk)
            emit({"event": "fetched", "bytes": got})
        except socket.timeout:
            # A live stream that went quiet after it gave something has simply ended here.
            emit({"event": "fetched", "bytes": got} if got else {"event": "fetched", "bytes": 0, "error": "timed out"})
        except Exception as e:  # reported, the test decides
            emit({"event": "fetched", "bytes": got, "error": str(e)})
    threading.Thread(target=run, daemon=True).start()


class Ecp(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", ctype="text/xml; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        emit({"event": "request", "method": self.command, "target": self.path})
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path == "/query/apps":
            if state["silent"]:
                release.wait(30)
                return
            return self.answer(200, apps_body().encode())
        if parsed.path == "/query/device-info":
            return self.answer(200, b'<?xml version="1.0" encoding="UTF-8" ?>\n<device-info>'
                               b"<udn>peer-roku</udn><model-name>Peer</model-name></device-info>\n")
        if parsed.path.startswith("/launch/") and self.command == "POST":
            app = parsed.path[len("/launch/"):]
            query = urllib.parse.parse_qs(parsed.query)
            if app == "11" or (app == CHANNEL_ID and state["installed"]) or app == "12":
                if app == CHANNEL_ID and state["fetchPath"] and "url" in query:
                    fetch(query["url"][0], state["fetchSeconds"], state["fetchPath"])
                return self.answer(200)
            return self.answer(404)
        return self.answer(404)

    do_GET = handle_any
    do_POST = handle_any


class Control:
    def __init__(self, host):
        self.host = host
        self.server = None
        self.port = 0
        self.conn = None
        self.listen()

    def listen(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((self.host, self.port))
        self.port = self.server.getsockname()[1]
        self.server.listen(4)
        threading.Thread(target=self.accept_loop, args=(self.server,), daemon=True).start()

    def stop_listening(self):
        try:
            self.server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.server.close()
        self.server = None

    def accept_loop(self, server):
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with lock:
                self.conn = conn
            emit({"event": "connected"})
            threading.Thread(target=self.read_loop, args=(conn,), daemon=True).start()

    def read_loop(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                emit({"event": "closed"})
                return
            emit({"event": "control", "data": data.decode("utf-8", "replace")})


def flood(conn, text, limit):
    block = (text * max(1, 65536 // max(1, len(text)))).encode()
    sent = 0
    stalled = False
    try:
        while limit is None or sent < limit:
            _, writable, _ = select.select([], [conn], [], 0.5)
            if not writable:
                if not stalled:
                    stalled = True
                    emit({"event": "stalled", "bytes": sent})
                continue
            stalled = False
            offset = sent % len(block)
            end = len(block) if limit is None else min(len(block), offset + limit - sent)
            try:
                # Never blocks inside send: a reader that stops is seen as a stall.
                sent += conn.send(block[offset:end], socket.MSG_DONTWAIT)
            except BlockingIOError:
                pass
    except (OSError, ValueError):
        pass
    emit({"event": "flood-ended", "bytes": sent})


def main():
    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    ecp = ThreadingHTTPServer((host, 0), Ecp)
    ecp.daemon_threads = True
    threading.Thread(target=ecp.serve_forever, daemon=True).start()
    control = Control(host)
    emit({"event": "ready", "ecpPort": ecp.server_address[1], "controlPort": control.port})
    for line in sys.stdin:
        try:
            cmd = json.loads(line)
        except ValueError:
            continue
        name = cmd.get("cmd")
        if name == "set":
            for key in ("installed", "silent", "fetchSeconds", "fetchPath"):
                if key in cmd:
                    state[key] = cmd[key]
            if not state["silent"]:
                release.set()
            else:
                release.clear()
            if "refuse" in cmd and cmd["refuse"] != state["refuse"]:
                state["refuse"] = cmd["refuse"]
                if state["refuse"]:
                    control.stop_listening()
                else:
                    control.listen()
        elif name == "send":
            with lock:
                conn = control.conn
            if conn:
                conn.sendall(cmd["data"].encode())
        elif name == "flood":
            with lock:
                conn = control.conn
            if conn:
                threading.Thread(target=flood, args=(conn, cmd["data"], cmd.get("bytes")), daemon=True).start()
        elif name == "close":
            with lock:
                conn, control.conn = control.conn, None
            if conn:
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
        emit({"event": "done", "cmd": name})


if __name__ == "__main__":
    main()
