// A fake LG TV's own UPnP media renderer (UPnP AV: AVTransport, RenderingControl and
// ConnectionManager over SOAP, announced with npm node-ssdp), for a network namespace of the
// test's own. On Play it pulls the transport URI as a TV would, keeps the first bytes of each
// pull in a file of its own and goes on pulling until Stop. Events go to stdout as JSON lines.
//
//   node dlna-tv.js --uuid ID --address A --save DIR [--keep BYTES] [--http 0] [--maker lg|samsung]
//
// --maker samsung describes the renderer as a Samsung TV's instead of an LG TV's.
//
// Events: {"event":"action","name":...}, {"event":"kept","session":n,"path":...,"bytes":n}
// once the first BYTES of pull n are in DIR/pull-n.ts, {"event":"pullEnded","session":n,"bytes":n,"error"?}.
// Commands on stdin, each answered by {"event":"done","cmd":...}: {"cmd":"off"} switches the TV
// off at the wall: its player drops what it pulls, and from then on nothing answers (requests
// are held open, searches go unanswered, no goodbye is said); with "refuse":true its port is
// closed instead, so that connections are refused as by a TV whose network is down. {"cmd":"on"}
// powers it up again as after a power cycle: held requests are dropped, the port is open again
// and it starts with no media; with "quiet":true it announces nothing from then on (not even
// node-ssdp's announcement a few seconds after start-up): it is found at the next search; with
// "late":ms it answers searches and description requests that long late, as a TV whose player is
// still starting.
'use strict';

const http = require('http');
const path = require('path');
const fs = require('fs');
const readline = require('readline');
const { Server } = require('node-ssdp');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const keep = Number(args.keep || 400000);
const state = { uri: '', transport: 'NO_MEDIA_PRESENT', playedAt: 0, pulls: 0, request: null, off: false };
const held = [];
const sockets = new Set();
let port = 0;

function emit(event) { process.stdout.write(JSON.stringify(event) + '\n'); }

function escapeXml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const makers = {
  lg: { name: '[LG] webOS TV UK6300', maker: 'LG Electronics', url: 'http://www.lge.com', model: 'LG TV',
        number: '1.0', text: 'LG WebOSTV DMRplus', extra: '' },
  samsung: { name: '[TV] Samsung Q60 Series (55)', maker: 'Samsung Electronics', url: 'http://www.samsung.com/sec',
             model: 'QE55Q60RAT', number: 'AllShare1.0', text: 'Samsung TV DMR',
             extra: '<sec:ProductCap xmlns:sec="http://www.sec.co.kr/dlna">Y2019,WebURIPlayable,NavigateInPause,Tizen</sec:ProductCap>' },
};
const tv = makers[args.maker || 'lg'];

function description() {
  const service = (type, id, name) =>
    `<service><serviceType>urn:schemas-upnp-org:service:${type}:1</serviceType>` +
    `<serviceId>urn:upnp-org:serviceId:${id}</serviceId><SCPDURL>/${name}/scpd.xml</SCPDURL>` +
    `<controlURL>/${name}/control</controlURL><eventSubURL>/${name}/event</eventSubURL></service>`;
  return '<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>' +
    '<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>' +
    `<friendlyName>${tv.name}</friendlyName><manufacturer>${tv.maker}</manufacturer>` +
    `<manufacturerURL>${tv.url}</manufacturerURL><modelName>${tv.model}</modelName><modelNumber>${tv.number}</modelNumber>` +
    `<modelDescription>${tv.text}</modelDescription><UDN>uuid:${args.uuid}</UDN>${tv.extra}<serviceList>` +
    service('AVTransport', 'AVTransport', 'AVTransport') + service('RenderingControl', 'RenderingControl', 'RenderingControl') +
    service('ConnectionManager', 'ConnectionManager', 'ConnectionManager') + '</serviceList></device></root>';
}

function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n) => String(n).padStart(2, '0');
  return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

// The TV plays what it pulls: it asks for the URI and reads until Stop or the end.
function pull(uri) {
  const session = ++state.pulls;
  const file = path.join(args.save, `pull-${session}.ts`);
  const out = fs.createWriteStream(file);
  let bytes = 0;
  let kept = false;
  const request = http.get(uri, { headers: { 'User-Agent': 'LG TV DLNA' } }, (res) => {
    res.on('data', (chunk) => {
      if (bytes < keep) out.write(chunk.subarray(0, Math.min(chunk.length, keep - bytes)));
      bytes += chunk.length;
      if (!kept && bytes >= keep) {
        kept = true;
        out.end(() => emit({ event: 'kept', session, path: file, bytes: keep, status: res.statusCode }));
      }
    });
    res.on('end', () => emit({ event: 'pullEnded', session, bytes, status: res.statusCode }));
  });
  request.on('error', (err) => {
    if (!kept) out.end();
    emit({ event: 'pullEnded', session, bytes, error: String(err && err.message) });
  });
  state.request = request;
}

function argument(body, name) {
  const m = new RegExp(`<${name}>([\\s\\S]*?)</${name}>`).exec(body);
  if (!m) return '';
  return m[1].replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');
}

function answer(service, action, body) {
  switch (action) {
    case 'SetAVTransportURI':
      state.uri = argument(body, 'CurrentURI');
      state.transport = 'STOPPED';
      return {};
    case 'Play':
      if (state.transport !== 'PLAYING') {
        state.transport = 'PLAYING';
        state.playedAt = Date.now();
        if (state.uri) pull(state.uri);
      }
      return {};
    case 'Stop':
      state.transport = 'STOPPED';
      if (state.request) state.request.destroy();
      state.request = null;
      return {};
    case 'Pause':
      state.transport = 'PAUSED_PLAYBACK';
      return {};
    case 'GetTransportInfo':
      return { CurrentTransportState: state.transport, CurrentTransportStatus: 'OK', CurrentSpeed: '1' };
    case 'GetPositionInfo': {
      const at = state.transport === 'PLAYING' ? (Date.now() - state.playedAt) / 1000 : 0;
      return { Track: '1', TrackDuration: '0:00:00', TrackMetaData: '', TrackURI: state.uri, RelTime: clock(at),
               AbsTime: clock(at), RelCount: '2147483647', AbsCount: '2147483647' };
    }
    case 'GetMediaInfo':
      return { NrTracks: '1', MediaDuration: '0:00:00', CurrentURI: state.uri, CurrentURIMetaData: '',
               NextURI: '', NextURIMetaData: '', PlayMedium: 'NETWORK', RecordMedium: 'NOT_IMPLEMENTED', WriteStatus: 'NOT_IMPLEMENTED' };
    case 'GetCurrentTransportActions':
      return { Actions: 'Play,Stop,Pause,Seek' };
    case 'GetProtocolInfo':
      return { Source: '', Sink: 'http-get:*:video/mpeg:*,http-get:*:video/vnd.dlna.mpeg-tts:*,http-get:*:video/mp4:*,http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*' };
    case 'GetVolume':
      return { CurrentVolume: '20' };
    case 'GetMute':
      return { CurrentMute: '0' };
    default:
      return {};
  }
}

const web = http.createServer((req, res) => {
  if (state.off) {
    held.push(res);
    return;
  }
  let body = '';
  req.on('data', (c) => { if (body.length < 65536) body += c; });
  req.on('end', () => {
    if (req.method === 'GET' && req.url === '/dlna.xml') {
      const send = () => {
        res.writeHead(200, { 'Content-Type': 'text/xml; charset="utf-8"' });
        res.end(description());
      };
      if (state.late) setTimeout(send, state.late);
      else send();
      return;
    }
    if (req.method === 'GET' && /^\/\w+\/scpd\.xml$/.test(req.url)) {
      res.writeHead(200, { 'Content-Type': 'text/xml; charset="utf-8"' });
      res.end('<?xml version="1.0"?>\n<scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major>' +
              '<minor>0</minor></specVersion><actionList/><serviceStateTable/></scpd>');
      return;
    }
    const m = /^\/(\w+)\/control$/.exec(req.url);
    const soapAction = String(req.headers.soapaction || '').replace(/"/g, '');
    if (req.method !== 'POST' || !m || !soapAction.includes('#')) {
      res.writeHead(404);
      res.end();
      return;
    }
    const [type, action] = soapAction.split('#');
    emit({ event: 'action', service: m[1], name: action, uri: action === 'SetAVTransportURI' ? argument(body, 'CurrentURI') : undefined });
    const values = answer(m[1], action, body);
    const fields = Object.entries(values).map(([k, v]) => `<${k}>${escapeXml(v)}</${k}>`).join('');
    res.writeHead(200, { 'Content-Type': 'text/xml; charset="utf-8"', EXT: '' });
    res.end('<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' +
      's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' +
      `<u:${action}Response xmlns:u="${type}">${fields}</u:${action}Response></s:Body></s:Envelope>`);
  });
});

web.on('connection', (socket) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});

web.listen(Number(args.http || 0), args.address || '0.0.0.0', () => {
  port = web.address().port;
  const server = new Server({ location: `http://${args.address}:${port}/dlna.xml`, udn: 'uuid:' + args.uuid,
                              adInterval: 600000, ssdpSig: 'Linux/3.10 UPnP/1.0 LGE_DLNA_SDK/1.6.0' });
  for (const usn of ['urn:schemas-upnp-org:device:MediaRenderer:1', 'urn:schemas-upnp-org:service:AVTransport:1',
                     'urn:schemas-upnp-org:service:RenderingControl:1', 'urn:schemas-upnp-org:service:ConnectionManager:1'])
    server.addUSN(usn);
  // A TV without power neither answers searches nor announces itself.
  for (const name of ['_respondToSearch', 'advertise']) {
    const real = server[name];
    if (typeof real === 'function') server[name] = function (...a) {
      if (state.off || (name === 'advertise' && state.quiet)) return undefined;
      if (name === '_respondToSearch' && state.late) {
        setTimeout(() => { if (!state.off) real.apply(this, a); }, state.late);
        return undefined;
      }
      return real.apply(this, a);
    };
  }
  server.start().then(() => emit({ event: 'listening', port }), (err) => emit({ event: 'failed', message: String(err) }));
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { return; }
  const done = () => emit({ event: 'done', cmd: cmd.cmd });
  if (cmd.cmd === 'off') {
    state.off = true;
    if (state.request) state.request.destroy();
    state.request = null;
    if (cmd.refuse && web.listening) {
      web.close();
      for (const socket of sockets) socket.destroy();
    }
  } else if (cmd.cmd === 'on') {
    for (const res of held.splice(0)) res.socket && res.socket.destroy();
    Object.assign(state, { uri: '', transport: 'NO_MEDIA_PRESENT', playedAt: 0, request: null, off: false,
                           quiet: Boolean(cmd.quiet), late: Number(cmd.late || 0) });
    if (!web.listening) {
      web.listen(port, args.address || '0.0.0.0', done);
      return;
    }
  }
  done();
}).on('close', () => process.exit(0));
