#!/usr/bin/env python3
"""A stand-in for a TV's receiver app: it connects back to the sender's websocket server,
reports its state as the app does and records every instruction it gets.

Commands arrive as JSON lines on stdin; events leave as JSON lines on stdout:
  {"cmd": "connect", "url": "ws://...", "bind": "127.0.0.1"}     -> {"event": "open"} or {"event": "error"}
  {"cmd": "status", "message": {...}, "uuid": "..."}            sends an envelope
  {"cmd": "send", "text": "..."}                                 sends text as it is
  {"cmd": "binary", "size": n}                                   sends a binary message
  {"cmd": "close"}                                               closes the connection
  {"cmd": "lag", "seconds": s}                                   the LG app's reports lag s seconds from now on
  {"cmd": "probe", "url": ..., "bytes": n, "pulls": k}           probes the url as a LOAD with --probe n --pulls k does
Every message received is reported as {"event": "recv", "text": ...}; the end of the
connection as {"event": "closed", "code": n}. With --auto the app answers instructions as the
TV app does (LOAD -> "ready", PLAY -> "playing", PAUSE -> "paused", SEEK -> "playing" at the
position, STOP -> "stopped"), and with --probe it pulls the LOAD URL (with --auto) or the
uri of a {"command": "PLAY"} (the Fire TV app's play) and reports what ffprobe finds in the
bytes (the chunked live stream unframed first), how many frames of each stream it decoded and
how loud the loudest tenth of a second of sound is:
{"event": "probe", "url": ..., "codecs": [...], "frames": {...}, "loudness": rms, "bytes": n,
"boxes": [the first top-level MP4 box types of what was probed], "chunks": [[sequence number,
flags] of the first frames of a chunked stream],
 "firstFrame": {"key_frame", "pict_type", "pts_time"}, "decodeErrors": n, "firstErrors": [...],
 "firstVideoUnits": [NAL unit types of the first video access unit]}. When ffprobe finds no
codec, the event adds "probeErrors" (what it said) and, with --keep FOLDER, "kept": the file
there that holds the bytes it read (beside it, the same name with ".wire": the bytes as pulled).
With --lg the app speaks as the LG TV's app: it says "init" when it connects, "Got initial
segment" once the stream's first bytes arrived, and after PLAY reports every --report seconds
a position that lags --lag seconds behind the time since PLAY, with --ahead seconds buffered.
With --firetv the app plays a {"command": "PLAY"} as the Fire TV app does: it pulls the uri for as
long as the stream lasts (the first --probe bytes of media, without the null packets that fill
a live stream, go to ffprobe), reports "buffering" when it
asks for the stream, "playing" once bytes arrive and then every --report seconds with its
position, each in an envelope with "host" (the address it connected from); a later PLAY ends
the earlier pull. The end of a pull is reported as {"event": "pulled", "url": ..., "bytes": n}.
"""
import argparse
import array
import asyncio
import json
import math
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


FRAME_HEADER = 40


def frame_key(data):
    """The key byte of the chunked live stream that `data` starts with, or None when it does not
    start with such a stream's frame."""
    if len(data) < 4:
        return None
    key = data[0] ^ ord("K")
    return key if bytes(b ^ key for b in data[:4]) == b"KWEN" else None


def frame_ends(data):
    """Where each frame of the chunked live stream in `data` ends, up to the first header that is
    not one; the last may lie beyond the data. Empty when `data` is not such a stream."""
    key = frame_key(data)
    ends = []
    offset = 0
    while key is not None and offset < len(data):
        head = bytes(b ^ key for b in data[offset:offset + FRAME_HEADER])
        if head[:4] != b"KWEN"[:len(head[:4])]:
            break
        if len(head) < FRAME_HEADER:
            ends.append(offset + FRAME_HEADER)
            break
        offset += FRAME_HEADER + int.from_bytes(head[4:8], "little")
        ends.append(offset)
    return ends


def missing_frame_bytes(data):
    """How many more bytes the frame of the chunked live stream that `data` ends inside needs (at
    least: its header may not be whole yet); 0 when `data` ends with a whole frame or is not
    such a stream."""
    ends = frame_ends(data)
    return max(0, ends[-1] - len(data)) if ends else 0


def whole_frames_length(data):
    """How many bytes of `data` its whole frames of the chunked live stream take; all of it
    when it is not such a stream."""
    ends = frame_ends(data)
    if not ends:
        return len(data)
    return next((end for end in reversed(ends) if end <= len(data)), 0)


def unframe(data, heads=None):
    """The chunked live stream: frames of a 40-byte header ("KWEN", little-endian fragment
    length, timing and flags) and a CMAF fragment, every byte XORed with one key byte.
    Answers the fragments of the whole frames joined, as a player takes them, or the data
    unchanged when it is not such a stream: a frame the bytes end inside is left out, since a
    fragment cut inside its moof makes ffprobe refuse the whole file. The sequence number and
    flags of each whole frame go to `heads` when given."""
    key = frame_key(data)
    if key is None or len(data) < FRAME_HEADER:
        return data
    plain = bytes(b ^ key for b in data)
    out = b""
    offset = 0
    for end in frame_ends(data):
        if end > len(plain):
            break
        if heads is not None:
            heads.append([int.from_bytes(plain[offset + 24:offset + 32], "little"),
                          int.from_bytes(plain[offset + 32:offset + 40], "little")])
        out += plain[offset + FRAME_HEADER:end]
        offset = end
    return out


def top_level_boxes(data, count=8):
    """The types of the first `count` top-level MP4 boxes, for a report that says what a
    probe started with; empty when the data is not MP4."""
    types = []
    offset = 0
    while len(types) < count and offset + 8 <= len(data):
        size = int.from_bytes(data[offset:offset + 4], "big")
        kind = data[offset + 4:offset + 8]
        if not all(0x20 <= b < 0x7F for b in kind):
            break
        types.append(kind.decode("ascii"))
        if size < 8:
            break
        offset += size
    return types


def loudest_rms(pcm):
    """The RMS of the loudest tenth of a second of 16-bit mono at 44.1 kHz (of all of it when
    shorter): about 11,600 for a half-scale tone, about 0 for silence."""
    samples = array.array("h", pcm[:len(pcm) - len(pcm) % 2])
    window = min(4410, len(samples))
    loudest = 0.0
    for start in range(0, max(1, len(samples) - window + 1), window or 1):
        part = samples[start:start + window]
        if part:
            loudest = max(loudest, math.sqrt(sum(v * v for v in part) / len(part)))
    return loudest


# Where the bytes of a probe that found no codec are kept (--keep), and how many were.
keep_dir = None
kept_count = 0
kept_lock = threading.Lock()


def keep_failed_probe(wire, data):
    """Writes what was pulled (as it came) and what ffprobe read to files of their own under
    --keep; answers the path of the latter, or None without --keep."""
    global kept_count
    if not keep_dir:
        return None
    with kept_lock:
        kept_count += 1
        name = os.path.join(keep_dir, "probe-%d" % kept_count)
    probed = name + (".mp4" if data[4:8] == b"ftyp" else ".bin")
    os.makedirs(keep_dir, exist_ok=True)
    with open(name + ".wire", "wb") as out:
        out.write(wire)
    with open(probed, "wb") as out:
        out.write(data)
    return probed


def ffprobe_bytes(url, data, **extra):
    """Emits what ffprobe finds in `data` as a "probe" event, with `extra` added. When it finds
    no codec, the bytes are kept (see --keep) and the event says where and what ffprobe said."""
    heads = []
    wire = data
    data = unframe(data, heads)
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(data)
        f.flush()
        result = subprocess.run(
            ["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames",
             "-of", "json", f.name],
            capture_output=True, text=True)
        try:
            streams = json.loads(result.stdout or "{}").get("streams", [])
        except ValueError:
            streams = []
        codecs = [s.get("codec_name") for s in streams if s.get("codec_name")]
        if result.returncode != 0 or not codecs:
            extra["probeErrors"] = [line for line in result.stderr.splitlines() if line.strip()][:3]
            extra["kept"] = keep_failed_probe(wire, data)
        frames = {}
        for s in streams:
            if s.get("codec_name"):
                try:
                    frames[s["codec_name"]] = frames.get(s["codec_name"], 0) + int(s.get("nb_read_frames", 0))
                except ValueError:
                    pass
        loudness = 0.0
        if "aac" in codecs:
            pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", f.name, "-map", "0:a:0", "-ac", "1", "-ar", "44100",
                                  "-f", "s16le", "-"], capture_output=True).stdout
            loudness = loudest_rms(pcm)
        # Where a player starts: the first decoded picture, what the decoder complained of on
        # its way through these bytes, and the NAL unit types of the stream's first video unit.
        first = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                                "-show_entries", "frame=key_frame,pict_type,pts_time", "-of", "json", f.name],
                               capture_output=True, text=True)
        try:
            first_frame = (json.loads(first.stdout or "{}").get("frames") or [None])[0]
        except ValueError:
            first_frame = None
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", f.name, "-map", "0:v:0", "-f", "null", "-"],
                                 capture_output=True, text=True)
        errors = [line for line in decoded.stderr.splitlines() if line.strip()]
        emit(event="probe", url=url, codecs=codecs, frames=frames, loudness=loudness, bytes=len(data),
             boxes=top_level_boxes(data), chunks=heads[:4], firstFrame=first_frame, decodeErrors=len(errors), firstErrors=errors[:3],
             firstVideoUnits=first_video_nal_types(data), **extra)


def first_video_nal_types(data):
    """The NAL unit types of the first H.264 access unit (video PES) in MPEG-TS `data`; empty
    when `data` is not MPEG-TS or carries no video."""
    pid = None
    payload = b""
    for at in range(0, len(data) - len(data) % 188, 188):
        packet = data[at:at + 188]
        if packet[0] != 0x47:
            return []
        this_pid = (packet[1] & 0x1F) << 8 | packet[2]
        start = bool(packet[1] & 0x40)
        control = (packet[3] >> 4) & 3
        body = 4 + (1 + packet[4] if control & 2 else 0)
        if not control & 1 or body >= 188:
            continue
        if pid is None:
            if start and packet[body:body + 3] == b"\x00\x00\x01" and packet[body + 3] & 0xF0 == 0xE0:
                pid = this_pid
                payload = packet[body + 9 + packet[body + 8]:]
            continue
        if this_pid != pid:
            continue
        if start:
            break
        payload += packet[body:]
    types = []
    at = payload.find(b"\x00\x00\x01")
    while at >= 0 and at + 3 < len(payload):
        types.append(payload[at + 3] & 0x1F)
        at = payload.find(b"\x00\x00\x01", at + 3)
    return types


def probe(url, limit, first_bytes=None, pulls=1, stop=None):
    """Pulls `limit` bytes of the stream, on a chunked live stream on to the end of the frame
    they end inside (with up to `pulls` requests when a response ends early, as an app that
    asks for the live stream again does), and asks ffprobe what they hold. A frame a response
    ends inside is left out, and its bytes counted in "unfinishedFrameBytes": the next
    response starts with a frame of its own. Once `stop` is set the pull ends and nothing is
    reported."""
    data = b""
    error = None
    responses = []
    unfinished = 0
    for _ in range(pulls):
        if stop is not None and stop.is_set():
            return
        responses.append(len(data))
        try:
            with urllib.request.urlopen(url, timeout=120) as response:
                while True:
                    wanted = max(limit - len(data), missing_frame_bytes(data))
                    if wanted <= 0:
                        break
                    if stop is not None and stop.is_set():
                        return
                    chunk = response.read(min(65536, wanted))
                    if not chunk:
                        break
                    if not data and first_bytes:
                        first_bytes()
                    data += chunk
        except Exception as e:  # the stream may end early; what arrived is probed
            error = e
        if missing_frame_bytes(data):
            whole = whole_frames_length(data)
            unfinished += len(data) - whole
            data = data[:whole]
        if len(data) >= limit:
            break
    if not data:
        emit(event="probe", url=url, codecs=[], bytes=0, error=str(error), unfinishedFrameBytes=unfinished)
        return
    # Where in the bytes each request's answer began.
    ffprobe_bytes(url, data, responses=responses, unfinishedFrameBytes=unfinished)


class MediaPackets:
    """MPEG-TS as a player keeps it: the null packets (PID 0x1FFF) that fill a live stream while
    there is no media are dropped. Data that is not MPEG-TS is kept as it is."""

    def __init__(self):
        self.rest = b""
        self.kept = b""
        self.plain = None

    def add(self, chunk):
        if self.plain is None and chunk:
            self.plain = chunk[0] != 0x47
        if self.plain:
            self.kept += chunk
            return
        data = self.rest + chunk
        whole = len(data) - len(data) % 188
        for at in range(0, whole, 188):
            packet = data[at:at + 188]
            if ((packet[1] & 0x1F) << 8 | packet[2]) != 0x1FFF:
                self.kept += packet
        self.rest = data[whole:]


class Pull:
    """One PLAY of the Fire TV app: the stream pulled until it ends or `stop` is set, with the
    app's reports handed to `report` (called from this thread)."""

    def __init__(self, url, limit, every, report):
        self.url = url
        self.limit = limit
        self.every = every
        self.report = report
        self.stop = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        media = MediaPackets()
        total = 0
        error = None
        probed = False
        self.report({"status": "buffering"})
        try:
            with urllib.request.urlopen(self.url, timeout=120) as response:
                started = None
                told = None
                while not self.stop.is_set():
                    chunk = response.read1(65536)
                    if not chunk:
                        break
                    total += len(chunk)
                    now = time.monotonic()
                    if started is None:
                        started = now
                    if told is None or now - told >= self.every:
                        self.report({"status": "playing", "position": round(now - started, 3)})
                        told = now
                    if not probed:
                        media.add(chunk)
                        if self.limit and len(media.kept) >= self.limit:
                            probed = True
                            threading.Thread(target=ffprobe_bytes, args=(self.url, media.kept),
                                             daemon=True).start()
        except Exception as e:  # the stream may end early; what arrived is probed
            error = e
        if not probed and self.limit:
            if media.kept:
                ffprobe_bytes(self.url, media.kept)
            else:
                emit(event="probe", url=self.url, codecs=[], bytes=0, error=str(error))
        emit(event="pulled", url=self.url, bytes=total, error=str(error) if error else None)


class App:
    def __init__(self, args):
        self.args = args
        self.ws = None
        self.commands = asyncio.Queue()
        self.position = 0
        self.got_segment = threading.Event()
        self.reporter = None
        self.host = None
        self.pull = None
        self.loading = None  # set to end the pull of the latest LOAD

    async def envelope(self, message, uuid=None):
        await self.ws.send(json.dumps({"uuid": uuid or self.args.uuid, "message": message}))

    async def answer(self, text):
        try:
            instruction = json.loads(text)
        except ValueError:
            return
        if not isinstance(instruction, dict):
            return
        word = instruction.get("instruction")
        if word == "LOAD":
            await self.envelope({"status": "ready", "position": 0, "duration": 0})
            if self.args.probe:
                # As the app's player does, a new LOAD ends the earlier pull: one connection at a time.
                if self.loading is not None:
                    self.loading.set()
                self.loading = threading.Event()
                url = instruction.get("url", "")
                threading.Thread(target=probe,
                                 args=(url, self.args.probe, self.got_segment.set, self.args.pulls, self.loading),
                                 daemon=True).start()
        elif word == "PLAY":
            await self.envelope({"status": "playing", "position": self.position, "tier": 2})
            if self.args.lg and self.reporter is None:
                self.reporter = asyncio.ensure_future(self.report())
        elif word == "PAUSE":
            await self.envelope({"status": "paused", "position": self.position})
        elif word == "SEEK":
            self.position = instruction.get("position", 0)
            await self.envelope({"status": "playing", "position": self.position})
        elif word == "STOP":
            if self.reporter is not None:
                self.reporter.cancel()
                self.reporter = None
            await self.envelope({"status": "stopped"})

    async def report(self):
        """The LG app's position and buffer reports, and its word on the first segment."""
        loop = asyncio.get_running_loop()
        played = loop.time()
        told = False
        while self.ws and self.ws.open:
            await asyncio.sleep(self.args.report)
            if not told and self.got_segment.is_set():
                await self.envelope({"msg": "Got initial segment"})
                told = True
            position = max(0.1, loop.time() - played - self.args.lag)
            await self.envelope({"status": "playing", "position": position, "buffer": position + self.args.ahead})

    def probe_play(self, text):
        try:
            command = json.loads(text)
        except ValueError:
            return
        if not (isinstance(command, dict) and command.get("command") == "PLAY" and command.get("uri")):
            return
        if not self.args.firetv:
            threading.Thread(target=probe, args=(command["uri"], self.args.probe), daemon=True).start()
            return
        if self.pull is not None:
            self.pull.stop.set()
        loop = asyncio.get_running_loop()

        def report(message):
            envelope = json.dumps({"host": self.host, "message": message})
            loop.call_soon_threadsafe(lambda: asyncio.ensure_future(self.send_quietly(envelope)))

        self.pull = Pull(command["uri"], self.args.probe, self.args.report, report)

    async def send_quietly(self, text):
        try:
            if self.ws and self.ws.open:
                await self.ws.send(text)
        except websockets.ConnectionClosed:
            pass

    async def receive(self):
        try:
            async for message in self.ws:
                emit(event="recv", text=message if isinstance(message, str) else "<binary>")
                if (self.args.probe or self.args.firetv) and isinstance(message, str):
                    self.probe_play(message)
                if self.args.auto and isinstance(message, str) and message != "__pong__":
                    await self.answer(message)
        except websockets.ConnectionClosed:
            pass
        emit(event="closed", code=self.ws.close_code)

    async def keepalive(self):
        while True:
            await asyncio.sleep(self.args.keepalive)
            if self.ws and self.ws.open:
                await self.ws.send("__ping__")

    async def run(self):
        loop = asyncio.get_running_loop()

        def read_stdin():
            for line in sys.stdin:
                loop.call_soon_threadsafe(self.commands.put_nowait, line)
            loop.call_soon_threadsafe(self.commands.put_nowait, None)

        threading.Thread(target=read_stdin, daemon=True).start()
        if self.args.keepalive:
            asyncio.ensure_future(self.keepalive())
        emit(event="ready")
        while True:
            line = await self.commands.get()
            if line is None:
                return
            try:
                command = json.loads(line)
                await self.handle(command)
            except Exception as error:
                emit(event="error", why=str(error))

    async def handle(self, command):
        cmd = command.get("cmd")
        if cmd == "connect":
            local = (command["bind"], 0) if command.get("bind") else None
            self.host = command.get("bind")
            self.ws = await websockets.connect(command["url"], local_addr=local, max_size=None,
                                               ping_interval=None)
            emit(event="open")
            asyncio.ensure_future(self.receive())
            if self.args.auto and self.args.lg:
                await self.envelope({"status": "none", "msg": "init"})
            elif self.args.auto:
                await self.envelope({"status": "none", "isCMAF": self.args.cmaf, "rotation": False})
        elif cmd == "status":
            await self.envelope(command.get("message", {}), command.get("uuid"))
        elif cmd == "send":
            await self.ws.send(command["text"])
        elif cmd == "binary":
            await self.ws.send(b"\0" * int(command["size"]))
        elif cmd == "close":
            if self.pull is not None:
                self.pull.stop.set()
            await self.ws.close()
        elif cmd == "probe":
            threading.Thread(target=probe, args=(command["url"], int(command["bytes"]), None,
                                                 int(command.get("pulls", 1))), daemon=True).start()
        elif cmd == "lag":
            self.args.lag = float(command["seconds"])
        elif cmd == "reset":
            # A connection that fails: the TCP connection is reset, with no closing handshake.
            sock = self.ws.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.ws.transport.abort()
        emit(event="done", cmd=cmd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uuid", default="")
    parser.add_argument("--auto", action="store_true")
    parser.add_argument("--cmaf", action="store_true")
    parser.add_argument("--probe", type=int, default=0, help="bytes of the LOAD URL to probe")
    parser.add_argument("--keepalive", type=float, default=0)
    parser.add_argument("--pulls", type=int, default=1, help="requests for the probe when a response ends early")
    parser.add_argument("--lg", action="store_true")
    parser.add_argument("--firetv", action="store_true")
    parser.add_argument("--report", type=float, default=1.0)
    parser.add_argument("--lag", type=float, default=0.0)
    parser.add_argument("--ahead", type=float, default=2.0)
    parser.add_argument("--keep", default="", help="folder for the bytes of a probe that found no codec")
    args = parser.parse_args()
    global keep_dir
    keep_dir = args.keep or None
    asyncio.run(App(args).run())


if __name__ == "__main__":
    main()
