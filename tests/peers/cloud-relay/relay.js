'use strict';
// A session relay for tests: clients join sessions with roles, and "send" messages are
// forwarded to one peer of the session. TLS with the certificate the test hands over.
// Events go to stdout as JSON lines; commands come from stdin as JSON lines (inject, flood,
// drop, clients, throttle). Connection ids are --idprefix (default "c") and a count, so a relay
// started again can be told never to hand out an id of its former run.
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

function emit(event) { process.stdout.write(JSON.stringify(event) + '\n'); }

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) });
const wss = new WebSocketServer({ server, maxPayload: 16 * 1024 * 1024 });
const clients = new Map();   // id -> { ws, sessions: Map(session -> roles) }
let nextId = 1;

function members(session) {
  const list = [];
  for (const [id, c] of clients) if (c.sessions.has(session)) list.push({ connection: id, roles: c.sessions.get(session) });
  return list;
}

function deliver(id, message) {
  const c = clients.get(id);
  if (!c) return false;
  c.ws.send(JSON.stringify(message));
  return true;
}

function summary(message) {
  if (message.contenttype === 'videofragment' || message.contenttype === 'lastvideofragment') {
    return { action: message.action, peer: message.peer, contenttype: message.contenttype,
             sequencenumber: message.sequencenumber, length: String(message.content || '').length };
  }
  return message;
}

wss.on('connection', (ws) => {
  const id = (args.idprefix || 'c') + (nextId++);
  clients.set(id, { ws, sessions: new Map() });
  emit({ event: 'connected', id });
  ws.on('message', (data, isBinary) => {
    if (isBinary) { emit({ event: 'binary', from: id }); return; }
    let message;
    try { message = JSON.parse(data.toString()); } catch (e) { emit({ event: 'text', from: id }); return; }
    emit({ event: 'received', from: id, message: summary(message) });
    if (message.action === 'connect' && message.message) {
      const session = String(message.message.session);
      const roles = Array.isArray(message.message.roles) ? message.message.roles : [];
      const others = members(session);
      clients.get(id).sessions.set(session, roles);
      deliver(id, { PEERS: others, SESSION_ID: session });
      for (const other of others) deliver(other.connection, { PEER: { connection: id, roles }, SESSION_ID: session });
    } else if (message.action === 'scan') {
      const sessions = new Set();
      for (const c of clients.values()) for (const s of c.sessions.keys()) sessions.add(s);
      deliver(id, { SESSIONS: [...sessions] });
    } else if (message.action === 'send') {
      const target = typeof message.peer === 'object' && message.peer ? message.peer.connection : message.peer;
      const forwarded = { peer: id, contenttype: message.contenttype, content: message.content,
                          sequencenumber: message.sequencenumber };
      if (!deliver(String(target), forwarded)) emit({ event: 'undeliverable', from: id, to: target });
    }
  });
  ws.on('close', () => {
    const c = clients.get(id);
    if (c && c.throttle) clearInterval(c.throttle.timer);
    clients.delete(id);
    emit({ event: 'closed', id });
    if (!c) return;
    for (const session of c.sessions.keys())
      for (const other of members(session)) deliver(other.connection, { LOST_CONNECTION: id });
  });
});

// Reading paused whenever more than the allowance since the throttle began has come in.
function throttle(c, rate) {
  if (c.throttle) { clearInterval(c.throttle.timer); c.ws._socket.off('data', c.throttle.count); c.throttle = null; }
  if (!rate) { c.ws.resume(); return; }
  const t = { since: Date.now(), read: 0 };
  t.count = (chunk) => { t.read += chunk.length; if (t.read > (Date.now() - t.since) * rate / 1000) c.ws.pause(); };
  t.timer = setInterval(() => { if (t.read <= (Date.now() - t.since) * rate / 1000) c.ws.resume(); }, 10);
  c.ws._socket.on('data', t.count);
  c.throttle = t;
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { return; }
  if (cmd.cmd === 'inject') {
    // Scripted relay traffic: PEERS, PEER, LOST_CONNECTION, INFORESPONSE, PLAYBACKSTATE, ...
    const targets = cmd.to === 'all' ? [...clients.keys()] : [cmd.to];
    for (const t of targets) deliver(t, cmd.message);
    emit({ event: 'injected' });
  } else if (cmd.cmd === 'flood') {
    // `count` copies of `message`, each padded to about `size` bytes, to one client as fast
    // as its socket takes them; "flooded" once every one has been written out.
    const c = clients.get(cmd.to);
    if (!c) { emit({ event: 'undeliverable', to: cmd.to }); return; }
    const text = JSON.stringify(Object.assign({}, cmd.message || {}, { pad: 'x'.repeat(Number(cmd.size) || 0) }));
    let written = 0;
    for (let i = 0; i < cmd.count; i++) {
      c.ws.send(text, (err) => {
        if (!err && ++written === cmd.count) emit({ event: 'flooded', count: written });
      });
    }
    emit({ event: 'flood-queued', count: cmd.count });
  } else if (cmd.cmd === 'drop') {
    const c = clients.get(cmd.id);
    if (c) c.ws.terminate();
    emit({ event: 'dropped', id: cmd.id });
  } else if (cmd.cmd === 'throttle') {
    // Read no more than `rate` bytes a second from the clients that joined a session in
    // `role` (0: full speed again): an uplink slower than what they send.
    for (const c of clients.values()) {
      if (![...c.sessions.values()].some((roles) => roles.includes(cmd.role))) continue;
      throttle(c, Number(cmd.rate) || 0);
    }
    emit({ event: 'throttled', rate: Number(cmd.rate) || 0 });
  } else if (cmd.cmd === 'clients') {
    emit({ event: 'clients', ids: [...clients.keys()] });
  }
}).on('close', () => process.exit(0));

server.listen(Number(args.port), args.host || '127.0.0.1', () => emit({ event: 'listening', port: server.address().port }));
