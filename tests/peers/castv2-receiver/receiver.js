#!/usr/bin/env node
// A Cast V2 receiver for tests, built on the castv2 package's TLS server.
//
//   node receiver.js --port P --cert cert.pem --key key.pem
//
// Listens on 127.0.0.1 only. Prints one JSON line per event on stdout:
//   {"event":"listening","port":P}
//   {"event":"connect"} / {"event":"disconnect"}
//   {"event":"message","source":..,"destination":..,"namespace":..,"data":..}  (every message received)
// Reads one JSON command per line on stdin:
//   {"cmd":"set", "launchError": "reason" | null, "loadFailed": bool, "standBy": bool}
//   {"cmd":"send", "source", "destination", "namespace", "data"}     one frame to every client
//   {"cmd":"sendSplit", ..same.., "pieces":[n1, n2, ...]}             same frame, written in pieces
//   {"cmd":"sendRaw", "hex":"..."}                                     raw bytes on the TLS stream
//   {"cmd":"close"}                                                    ends every client connection
//   {"cmd":"fetchOnLoad", "path": FILE, "seconds": N}                  on each later LOAD, GETs
//       media.contentId (http://127.0.0.1 only) for N seconds into FILE, then reports
//       {"event":"fetched","url":..,"status":..,"bytes":..} or {"event":"fetched","error":..}
//   {"cmd":"endFetch"}                                                 ends the pull now (then "fetched")
'use strict';

const fs = require('fs');
const http = require('http');
const readline = require('readline');
const castv2 = require('castv2');
const proto = require('castv2/lib/proto');

const NS = {
  connection: 'urn:x-cast:com.google.cast.tp.connection',
  heartbeat: 'urn:x-cast:com.google.cast.tp.heartbeat',
  receiver: 'urn:x-cast:com.google.cast.receiver',
  media: 'urn:x-cast:com.google.cast.media',
};
const TRANSPORT_ID = 'transport-7';
const SESSION_ID = 'session-7';

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const options = { launchError: null, loadFailed: false, standBy: false };
let runningApp = null;   // appId while an application runs
let fetchOnLoad = null;  // {path, seconds} once the test asks the receiver to pull what it loads
let media = null;        // {sessionId, playerState, currentTime, contentId, contentType, streamType, idleReason}

const server = new castv2.Server({
  key: fs.readFileSync(arg('key')),
  cert: fs.readFileSync(arg('cert')),
});

function send(clientId, source, destination, namespace, payload) {
  if (!server.clients[clientId]) return;
  server.send(clientId, source, destination, namespace,
              typeof payload === 'string' ? payload : JSON.stringify(payload));
}

function receiverStatus(requestId) {
  const status = {
    isActiveInput: true,
    isStandBy: options.standBy,
    volume: { level: 0.25, muted: false },
  };
  status.applications = runningApp ? [{
    appId: runningApp,
    displayName: 'Test Receiver App',
    namespaces: [{ name: NS.media }],
    sessionId: SESSION_ID,
    statusText: 'Starting',
    transportId: TRANSPORT_ID,
  }] : [];
  return { type: 'RECEIVER_STATUS', requestId: requestId || 0, status };
}

function mediaStatus(requestId) {
  const list = [];
  if (media) {
    const entry = {
      mediaSessionId: media.sessionId,
      playbackRate: 1,
      playerState: media.playerState,
      currentTime: media.currentTime,
      supportedMediaCommands: 15,
      volume: { level: 0.5, muted: false },
      media: {
        contentId: media.contentId,
        contentType: media.contentType,
        streamType: media.streamType,
        duration: media.duration,
      },
    };
    if (media.idleReason) entry.idleReason = media.idleReason;
    list.push(entry);
  }
  return { type: 'MEDIA_STATUS', requestId: requestId || 0, status: list };
}

function onReceiver(clientId, source, msg) {
  switch (msg.type) {
    case 'LAUNCH':
      if (options.launchError) {
        send(clientId, 'receiver-0', source, NS.receiver,
             { type: 'LAUNCH_ERROR', requestId: msg.requestId, reason: options.launchError });
        return;
      }
      runningApp = msg.appId;
      media = null;
      send(clientId, 'receiver-0', source, NS.receiver, receiverStatus(msg.requestId));
      return;
    case 'STOP':
      runningApp = null;
      media = null;
      send(clientId, 'receiver-0', source, NS.receiver, receiverStatus(msg.requestId));
      return;
    case 'GET_STATUS':
    case 'SET_VOLUME':
      send(clientId, 'receiver-0', source, NS.receiver, receiverStatus(msg.requestId));
      return;
  }
}

function onMedia(clientId, source, msg) {
  const reply = () => send(clientId, TRANSPORT_ID, source, NS.media, mediaStatus(msg.requestId));
  switch (msg.type) {
    case 'GET_STATUS':
      return reply();
    case 'LOAD':
      if (options.loadFailed) {
        send(clientId, TRANSPORT_ID, source, NS.media, { type: 'LOAD_FAILED', requestId: msg.requestId });
        return;
      }
      media = {
        sessionId: (media ? media.sessionId : 0) + 1,
        playerState: msg.autoplay ? 'PLAYING' : 'PAUSED',
        currentTime: msg.currentTime || 0,
        contentId: msg.media.contentId,
        contentType: msg.media.contentType,
        streamType: msg.media.streamType,
        duration: 120.5,
      };
      if (fetchOnLoad) fetch(msg.media.contentId, fetchOnLoad);
      return reply();
    case 'PLAY':
    case 'PAUSE':
    case 'SEEK':
    case 'STOP':
      if (!media || msg.mediaSessionId !== media.sessionId) {
        send(clientId, TRANSPORT_ID, source, NS.media, { type: 'INVALID_REQUEST', requestId: msg.requestId,
                                                         reason: 'INVALID_MEDIA_SESSION_ID' });
        return;
      }
      if (msg.type === 'PLAY') media.playerState = 'PLAYING';
      if (msg.type === 'PAUSE') media.playerState = 'PAUSED';
      if (msg.type === 'SEEK') media.currentTime = msg.currentTime;
      if (msg.type === 'STOP') { media.playerState = 'IDLE'; media.idleReason = 'CANCELLED'; }
      return reply();
  }
}

server.on('message', (clientId, source, destination, namespace, data) => {
  const text = Buffer.isBuffer(data) ? data.toString('hex') : data;
  emit({ event: 'message', source, destination, namespace, data: text });
  let msg;
  try { msg = JSON.parse(text); } catch (e) { return; }
  if (namespace === NS.heartbeat && msg.type === 'PING') {
    send(clientId, destination, source, NS.heartbeat, { type: 'PONG' });
  } else if (namespace === NS.receiver) {
    onReceiver(clientId, source, msg);
  } else if (namespace === NS.media && destination === TRANSPORT_ID) {
    onMedia(clientId, source, msg);
  }
});

function frame(cmd) {
  const body = Buffer.from(proto.CastMessage.serialize({
    protocolVersion: 0,
    sourceId: cmd.source,
    destinationId: cmd.destination,
    namespace: cmd.namespace,
    payloadType: 0,
    payloadUtf8: typeof cmd.data === 'string' ? cmd.data : JSON.stringify(cmd.data),
  }));
  const header = Buffer.alloc(4);
  header.writeUInt32BE(body.length, 0);
  return Buffer.concat([header, body]);
}

// Writes each piece on its own, a little apart, so the other side reads them separately.
function writeInPieces(bytes, pieces) {
  const parts = [];
  let offset = 0;
  for (const n of pieces) { parts.push(bytes.subarray(offset, offset + n)); offset += n; }
  if (offset < bytes.length) parts.push(bytes.subarray(offset));
  const sockets = Object.values(server.clients).map((c) => c.socket);
  let i = 0;
  const next = () => {
    if (i >= parts.length) { emit({ event: 'sent' }); return; }
    for (const s of sockets) s.write(parts[i]);
    i += 1;
    setTimeout(next, 30);
  };
  next();
}

// Pulls what a LOAD names, as a receiver would, for a bounded time. Only loopback: the
// tests' servers listen there and nothing else may be reached.
function fetch(url, how) {
  let target;
  try { target = new URL(url); } catch (e) { emit({ event: 'fetched', url, error: 'bad url' }); return; }
  if (target.protocol !== 'http:' || target.hostname !== '127.0.0.1') {
    emit({ event: 'fetched', url, error: 'not a loopback http url' });
    return;
  }
  const out = fs.createWriteStream(how.path);
  let bytes = 0;
  let status = 0;
  let done = false;
  const finish = (error) => {
    if (done) return;
    done = true;
    out.end(() => emit(error ? { event: 'fetched', url, status, bytes, error }
                             : { event: 'fetched', url, status, bytes }));
  };
  const request = http.get(target, (response) => {
    status = response.statusCode;
    response.on('data', (chunk) => { bytes += chunk.length; out.write(chunk); });
    response.on('end', () => finish());
    response.on('error', () => finish());
  });
  request.on('error', (e) => finish(e.message));
  endFetch = () => { request.destroy(); finish(); };
  setTimeout(endFetch, Math.max(0, Number(how.seconds) || 0) * 1000);
}

let endFetch = () => emit({ event: 'fetched', error: 'no pull' });

function onCommand(line) {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { emit({ event: 'error', error: 'bad command' }); return; }
  switch (cmd.cmd) {
    case 'set':
      for (const key of Object.keys(options)) if (key in cmd) options[key] = cmd[key];
      emit({ event: 'set' });
      return;
    case 'send':
      for (const c of Object.values(server.clients)) c.socket.write(frame(cmd));
      emit({ event: 'sent' });
      return;
    case 'sendSplit':
      writeInPieces(frame(cmd), cmd.pieces || []);
      return;
    case 'sendRaw':
      writeInPieces(Buffer.from(cmd.hex, 'hex'), cmd.pieces || []);
      return;
    case 'fetchOnLoad':
      fetchOnLoad = cmd.path ? { path: cmd.path, seconds: cmd.seconds } : null;
      emit({ event: 'fetchOnLoad' });
      return;
    case 'endFetch':
      endFetch();
      return;
    case 'close':
      for (const c of Object.values(server.clients)) c.socket.end();
      emit({ event: 'closed' });
      return;
  }
}

server.server.on('secureConnection', (socket) => {
  emit({ event: 'connect' });
  socket.once('close', () => emit({ event: 'disconnect' }));
});

readline.createInterface({ input: process.stdin }).on('line', onCommand);
process.stdin.on('end', () => process.exit(0));

// The package loads its message schema asynchronously: announce only once it can encode.
function announceWhenReady() {
  try {
    proto.CastMessage.serialize({ protocolVersion: 0, sourceId: 'a', destinationId: 'b', namespace: 'c',
                                  payloadType: 0 });
  } catch (e) {
    setTimeout(announceWhenReady, 10);
    return;
  }
  emit({ event: 'listening', port: server.server.address().port });
}

server.listen(Number(arg('port', '0')), '127.0.0.1', announceWhenReady);
