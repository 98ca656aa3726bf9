// A fake LG webOS TV's control service: a secure websocket (npm ws over TLS) that answers the
// hello, registration with PIN or prompt pairing, the app list, launch, close and the store
// page. Events go to stdout as JSON lines; commands come as JSON lines on stdin.
//
//   node tv.js --cert cert.pem --key key.pem [--port 0] [--pin 1234] [--app appid] [--os 5.2.0]
//
// Commands: {"cmd":"apps","mode":"with"|"without"|"silent"}, {"cmd":"launch","mode":"ok"|"fail"|"nosession"},
// {"cmd":"installAfter","lists":n}, {"cmd":"handshake","mode":"normal"|"404"|"badaccept"},
// {"cmd":"cert","cert":path,"key":path}, {"cmd":"raw","hex":"..."} (bytes on the newest socket),
// {"cmd":"send","text":"..."}, {"cmd":"close","code":n,"reason":"..."}, {"cmd":"drop"} (destroys every socket),
// {"cmd":"sync"} (does nothing: its "done" follows every event of what the TV did before it),
// {"cmd":"flood","bytes":n} (messages of n bytes on the newest socket, each sent once the last one
// was written, until the socket closes; "flooded" reports each).
'use strict';

const fs = require('fs');
const https = require('https');
const crypto = require('crypto');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const pin = args.pin || '1234';
const appId = args.app || 'vuzoviz001';
const state = {
  apps: 'with',
  launch: 'ok',
  handshake: 'normal',
  installAfterLists: -1,
  keys: new Set(),
  sockets: new Set(),
};

function emit(event) { process.stdout.write(JSON.stringify(event) + '\n'); }

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) });
const wss = new WebSocketServer({ noServer: true });

server.on('upgrade', (request, socket, head) => {
  emit({ event: 'upgrade', headers: request.headers, servername: socket.servername || null });
  if (state.handshake === '404') {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  if (state.handshake === 'badaccept') {
    socket.end('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               'Sec-WebSocket-Accept: ' + crypto.randomBytes(20).toString('base64') + '\r\n\r\n');
    return;
  }
  wss.handleUpgrade(request, socket, head, (ws) => wss.emit('connection', ws, request));
});

function reply(ws, message) { ws.send(JSON.stringify(message)); }

function appList() {
  const apps = [{ id: 'com.webos.app.browser', title: 'Web Browser' }, { id: 'netflix', title: 'Netflix' }];
  if (state.apps === 'with') apps.push({ id: appId, title: 'Receiver' });
  return apps;
}

wss.on('connection', (ws) => {
  state.sockets.add(ws);
  const session = { registered: false, pendingRegisterId: null, sessionCounter: 0, first: true };
  emit({ event: 'connection' });
  ws.on('close', (code, reason) => {
    state.sockets.delete(ws);
    emit({ event: 'close', code, reason: reason.toString() });
  });
  ws.on('pong', (data) => emit({ event: 'pong', data: data.toString() }));
  ws.on('error', (err) => emit({ event: 'wserror', message: String(err && err.message) }));
  ws.on('message', (data, isBinary) => {
    const text = data.toString();
    emit({ event: 'message', text, first: session.first, binary: isBinary });
    session.first = false;
    let msg;
    try { msg = JSON.parse(text); } catch (e) { return; }
    const id = msg.id;
    const payload = msg.payload || {};
    if (msg.type === 'hello') {
      reply(ws, { id, type: 'hello', payload: { protocolVersion: 1, deviceType: 'tv', deviceOS: 'webOS',
        deviceOSVersion: '4.1.0', deviceOSReleaseVersion: args.os || '5.2.0', deviceUUID: 'fake-tv', pairingTypes: ['PIN', 'PROMPT'] } });
      return;
    }
    if (msg.type === 'register') {
      const key = payload['client-key'];
      if (key && state.keys.has(key)) {
        session.registered = true;
        reply(ws, { id, type: 'registered', payload: { 'client-key': key } });
        return;
      }
      const pairingType = payload.pairingType || 'PROMPT';
      reply(ws, { id, type: 'response', payload: { pairingType, returnValue: true } });
      if (pairingType === 'PROMPT') {
        // The user accepts on the TV at once.
        const newKey = crypto.randomBytes(16).toString('hex');
        state.keys.add(newKey);
        session.registered = true;
        reply(ws, { id, type: 'registered', payload: { 'client-key': newKey } });
      } else {
        session.pendingRegisterId = id;
        emit({ event: 'pinShown', pin });
      }
      return;
    }
    if (msg.type !== 'request') {
      reply(ws, { id, type: 'error', error: '400 bad request', payload: {} });
      return;
    }
    if (msg.uri === 'ssap://pairing/setPin') {
      if (session.pendingRegisterId === null) {
        reply(ws, { id, type: 'error', error: '500 no pairing', payload: {} });
      } else if (String(payload.pin) !== pin) {
        reply(ws, { id, type: 'error', error: '500 Application error', payload: { returnValue: false, errorText: 'Invalid pin code' } });
      } else {
        const newKey = crypto.randomBytes(16).toString('hex');
        state.keys.add(newKey);
        session.registered = true;
        reply(ws, { id, type: 'response', payload: { returnValue: true } });
        reply(ws, { id: session.pendingRegisterId, type: 'registered', payload: { 'client-key': newKey } });
        session.pendingRegisterId = null;
      }
      return;
    }
    if (!session.registered) {
      reply(ws, { id, type: 'error', error: '401 insufficient permissions (not registered)', payload: {} });
      return;
    }
    if (msg.uri === 'ssap://com.webos.applicationManager/listApps') {
      if (state.installAfterLists > 0 && --state.installAfterLists === 0) state.apps = 'with';
      if (state.apps === 'silent') return;
      reply(ws, { id, type: 'response', payload: { returnValue: true, apps: appList() } });
      return;
    }
    if (msg.uri === 'ssap://system.launcher/launch') {
      if (payload.id === 'com.webos.app.discovery') {
        emit({ event: 'storePage', query: payload.params && payload.params.query });
        reply(ws, { id, type: 'response', payload: { returnValue: true, id: payload.id, sessionId: 'store' } });
        return;
      }
      if (state.launch === 'fail' || !appList().some((a) => a.id === payload.id)) {
        reply(ws, { id, type: 'error', error: '404 no such app', payload: { returnValue: false, errorText: 'no such app' } });
        return;
      }
      if (state.launch === 'nosession') {
        reply(ws, { id, type: 'response', payload: { returnValue: true, id: payload.id } });
        return;
      }
      emit({ event: 'launched', id: payload.id, params: payload.params || null });
      reply(ws, { id, type: 'response', payload: { returnValue: true, id: payload.id, sessionId: 'session-' + (++session.sessionCounter) } });
      return;
    }
    if (msg.uri === 'ssap://system.launcher/close') {
      emit({ event: 'closedApp', id: payload.id });
      reply(ws, { id, type: 'response', payload: { returnValue: true } });
      return;
    }
    reply(ws, { id, type: 'error', error: '404 no such service or method', payload: {} });
  });
});

function newest() { return [...state.sockets].pop(); }

function flood(ws, bytes) {
  if (!ws) return;
  const text = JSON.stringify({ id: 'flood', type: 'response', payload: { pad: 'x'.repeat(Math.max(0, bytes - 64)) } });
  let sent = 0;
  const next = () => {
    if (ws.readyState !== ws.OPEN) return;
    ws.send(text, (err) => {
      if (err) return;
      emit({ event: 'flooded', sent: ++sent });
      next();
    });
  };
  next();
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { return; }
  switch (cmd.cmd) {
    case 'apps': state.apps = cmd.mode; break;
    case 'launch': state.launch = cmd.mode; break;
    case 'installAfter': state.installAfterLists = cmd.lists; break;
    case 'handshake': state.handshake = cmd.mode; break;
    case 'cert':
      server.setSecureContext({ cert: fs.readFileSync(cmd.cert), key: fs.readFileSync(cmd.key) });
      break;
    case 'raw':
      if (newest()) newest()._socket.write(Buffer.from(cmd.hex, 'hex'));
      break;
    case 'send':
      if (newest()) newest().send(cmd.text);
      break;
    case 'close':
      if (newest()) newest().close(cmd.code, cmd.reason);
      break;
    case 'drop':
      for (const ws of state.sockets) ws.terminate();
      break;
    case 'sync':
      break;
    case 'flood':
      flood(newest(), Number(cmd.bytes || 1048576));
      break;
    default:
      emit({ event: 'unknown', cmd: cmd.cmd });
      return;
  }
  emit({ event: 'done', cmd: cmd.cmd });
}).on('close', () => process.exit(0));

server.listen(Number(args.port || 0), args.host || '127.0.0.1', () => {
  emit({ event: 'listening', port: server.address().port });
});
