'use strict';
// The player side of a relay session for tests: joins a session as "player" (or
// "playerproxy"), answers the sender's information request, obeys playback commands and
// reassembles the media fragments it is sent, checking their numbering. With --out, the
// media (frame payloads for framed CMAF, bytes as sent for MPEG-TS) is written to a file.
const fs = require('fs');
const readline = require('readline');
const WebSocket = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

function emit(event) { process.stdout.write(JSON.stringify(event) + '\n'); }
function nowUs() { return Math.round((performance.timeOrigin + performance.now()) * 1000); }

const role = args.role || 'player';
const cmaf = (args.cmaf || 'no') === 'yes';
const out = args.out ? fs.openSync(args.out, 'w') : null;
const ws = new WebSocket(args.url, { ca: fs.readFileSync(args.ca), maxPayload: 16 * 1024 * 1024 });

let pieces = [];
let lastSeq = 0;
let frames = 0;
let bytes = 0;

function reply(peer, contenttype, content) {
  ws.send(JSON.stringify({ action: 'send', peer, contenttype, content, sequencenumber: 0 }));
}

function finishCut(from, seq) {
  const data = Buffer.concat(pieces);
  pieces = [];
  if (!cmaf) {
    if (out !== null) fs.writeSync(out, data);
    frames++; bytes += data.length;
    emit({ event: 'frame', from, seq, bytes: data.length, recvUs: nowUs(), ptsUs: lastVideoPtsUs(data),
           aus: accessUnits(data) });
    return;
  }
  if (data.length < 40 || data.toString('latin1', 0, 4) !== 'KWEN') {
    emit({ event: 'error', reason: 'bad frame header', seq });
    return;
  }
  const length = data.readUInt32LE(4);
  const startCTS = Number(data.readBigInt64LE(8));
  const duration = Number(data.readBigInt64LE(16));
  const sequence = Number(data.readBigInt64LE(24));
  const flags = Number(data.readBigInt64LE(32));
  if (length !== data.length - 40) {
    emit({ event: 'error', reason: 'length field ' + length + ' for ' + (data.length - 40) + ' bytes', seq });
    return;
  }
  if (out !== null) fs.writeSync(out, data, 40);
  frames++; bytes += length;
  emit({ event: 'frame', from, seq, bytes: length, startCTS, duration, sequence, flags, recvUs: nowUs() });
}

// The presentation time (microseconds) of the last video PES that starts in MPEG-TS `data`,
// -1 when none does: the stream's own clock, for judging how much stream time arrived.
function lastVideoPtsUs(data) {
  let pts = -1;
  for (let at = 0; at + 188 <= data.length; at += 188) {
    if (data[at] !== 0x47 || !(data[at + 1] & 0x40)) continue;
    const control = (data[at + 3] >> 4) & 3;
    const body = at + ((control & 2) ? 5 + data[at + 4] : 4);
    if (!(control & 1) || body + 14 > at + 188) continue;
    if (data[body] !== 0 || data[body + 1] !== 0 || data[body + 2] !== 1 || (data[body + 3] & 0xF0) !== 0xE0) continue;
    if (!(data[body + 7] & 0x80)) continue;
    const p = (data[body + 9] & 0x0E) * 2 ** 29 + data[body + 10] * 2 ** 22 + (data[body + 11] & 0xFE) * 2 ** 14 +
              data[body + 12] * 2 ** 7 + (data[body + 13] >> 1);
    pts = Math.round(p * 100 / 9);
  }
  return pts;
}

// The H.264 access units whose PES starts in MPEG-TS `data`: [ptsUs, mask] with mask bits
// 1 IDR slice, 2 SPS, 4 PPS, 8 other slice. What a decoder can start at, per frame.
function accessUnits(data) {
  const aus = [];
  let current = null;
  let videoPid = -1;
  const finish = () => {
    if (current) aus.push([current.pts, nalMask(Buffer.concat(current.parts))]);
    current = null;
  };
  for (let at = 0; at + 188 <= data.length; at += 188) {
    if (data[at] !== 0x47) continue;
    const pid = ((data[at + 1] & 0x1F) << 8) | data[at + 2];
    const control = (data[at + 3] >> 4) & 3;
    const body = at + ((control & 2) ? 5 + data[at + 4] : 4);
    if (!(control & 1) || body >= at + 188) continue;
    if (data[at + 1] & 0x40) {
      if (pid === videoPid) finish();
      if (body + 14 > at + 188 || data[body] !== 0 || data[body + 1] !== 0 || data[body + 2] !== 1 ||
          (data[body + 3] & 0xF0) !== 0xE0) continue;
      finish();
      videoPid = pid;
      let pts = -1;
      if (data[body + 7] & 0x80) {
        const p = (data[body + 9] & 0x0E) * 2 ** 29 + data[body + 10] * 2 ** 22 + (data[body + 11] & 0xFE) * 2 ** 14 +
                  data[body + 12] * 2 ** 7 + (data[body + 13] >> 1);
        pts = Math.round(p * 100 / 9);
      }
      current = { pts, parts: [data.subarray(Math.min(body + 9 + data[body + 8], at + 188), at + 188)] };
    } else if (current && pid === videoPid) {
      current.parts.push(data.subarray(body, at + 188));
    }
  }
  finish();
  return aus;
}

function nalMask(b) {
  let mask = 0;
  for (let i = 0; i + 3 < b.length; i++) {
    if (b[i] !== 0 || b[i + 1] !== 0 || b[i + 2] !== 1) continue;
    const type = b[i + 3] & 0x1F;
    mask |= type === 5 ? 1 : type === 7 ? 2 : type === 8 ? 4 : type === 1 ? 8 : 0;
  }
  return mask;
}

ws.on('open', () => {
  ws.send(JSON.stringify({ action: 'connect', message: { session: args.session, roles: [role] } }));
  emit({ event: 'open' });
});
ws.on('error', (e) => emit({ event: 'socketerror', reason: String(e.message || e) }));
ws.on('close', () => emit({ event: 'closed' }));
ws.on('message', (data) => {
  let m;
  try { m = JSON.parse(data.toString()); } catch (e) { emit({ event: 'error', reason: 'not JSON' }); return; }
  if (m.PEERS || m.PEER || m.LOST_CONNECTION) { emit({ event: 'relay', message: m }); return; }
  const type = m.contenttype;
  if (type === 'INFOREQUEST') {
    const info = { friendlyName: args.name || 'Relay Player', manufacturer: args.manufacturer || 'Test',
                   modelName: args.model || 'Relay Test Player', uuid: args.uuid || 'relay-player-1',
                   CMAF: cmaf ? 'yes' : 'no', proxyrequired: args.proxyrequired || 'no', rotateOnDevice: '1' };
    reply(m.peer, 'INFORESPONSE', JSON.stringify(info));
    emit({ event: 'inforequest', from: m.peer });
  } else if (type === 'PLAYBACKCONTROL') {
    emit({ event: 'control', from: m.peer, command: m.content });
    if (m.content === 'PLAY') reply(m.peer, 'PLAYBACKSTATE', { status: 'playing', position: 0 });
    if (m.content === 'STOP') reply(m.peer, 'PLAYBACKSTATE', { status: 'stopped' });
  } else if (type === 'SENDERINFO') {
    emit({ event: 'senderinfo', from: m.peer });
  } else if (type === 'videofragment' || type === 'lastvideofragment') {
    if (m.sequencenumber === 1) { lastSeq = 0; pieces = []; }  // a new pump numbers from 1
    if (m.sequencenumber !== lastSeq + 1) emit({ event: 'error', reason: 'sequence ' + m.sequencenumber + ' after ' + lastSeq });
    lastSeq = m.sequencenumber;
    const piece = Buffer.from(String(m.content), 'base64');
    if (piece.length === 0 || piece.length > 10000) emit({ event: 'error', reason: 'piece of ' + piece.length + ' bytes' });
    pieces.push(piece);
    if (type === 'lastvideofragment') finishCut(m.peer, m.sequencenumber);
  } else {
    emit({ event: 'other', contenttype: type });
  }
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { return; }
  if (cmd.cmd === 'state') reply(cmd.to, 'PLAYBACKSTATE', cmd.state);
  else if (cmd.cmd === 'stats') emit({ event: 'stats', frames, bytes, lastSeq });
  else if (cmd.cmd === 'close') ws.close();
}).on('close', () => { if (out !== null) fs.closeSync(out); process.exit(0); });
