// A fake LG TV's announcements (npm node-ssdp) with its description server, for a network
// namespace of the test's own. Events go to stdout as JSON lines; commands come on stdin.
//
//   node ssdp-tv.js --uuid ID [--usn full|bare] [--desc valid|nodevice|bad] [--http 0]
//
// Commands: {"cmd":"byebye"} (stops and says goodbye), {"cmd":"desc","mode":...}, {"cmd":"off"} (switched
// off at the wall: searches go unanswered, nothing is announced, description requests are held
// open, no goodbye is said; with "refuse":true the description's port is closed instead, so that
// connections are refused), {"cmd":"on"} (powered up again: held requests are dropped, the port
// is open again; with "quiet":true nothing is announced from then on: it is found at the next
// search).
'use strict';

const http = require('http');
const readline = require('readline');
const { Server } = require('node-ssdp');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const filter = 'urn:lge-com:service:webos-second-screen:1';
const state = { desc: args.desc || 'valid', fetches: 0, off: false };
const held = [];
const sockets = new Set();
let port = 0;

function emit(event) { process.stdout.write(JSON.stringify(event) + '\n'); }

function description() {
  if (state.desc === 'bad') return '<root><device><friendlyName>broken';
  if (state.desc === 'nodevice') return '<?xml version="1.0"?><root><specVersion><major>1</major></specVersion></root>';
  return '<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>' +
    '<device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><friendlyName> [LG] webOS TV UK6300 </friendlyName>' +
    '<manufacturer>LG Electronics</manufacturer><modelName>LG Smart TV</modelName><modelNumber>43UK6300</modelNumber>' +
    '<modelDescription>LG WebOSTV</modelDescription><UDN>uuid:' + args.uuid + '</UDN>' +
    '<serviceList><service><serviceType>urn:lge-com:service:webos-second-screen:1</serviceType><serviceId>urn:lge-com:serviceId:webos-second-screen-3000-3001</serviceId></service></serviceList>' +
    '<deviceList><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType></service></serviceList></device></deviceList>' +
    '</device></root>';
}

const web = http.createServer((req, res) => {
  if (state.off) {
    held.push(res);
    return;
  }
  state.fetches++;
  emit({ event: 'fetch', path: req.url, count: state.fetches });
  res.writeHead(200, { 'Content-Type': 'text/xml' });
  res.end(description());
});

let server;
function startSSDP(port) {
  server = new Server({ location: { port, path: '/desc.xml' }, udn: 'uuid:' + args.uuid, adInterval: 600000, ssdpSig: 'WebOS/4.1.0 UPnP/1.0' });
  if (args.usn === 'bare') server._usns[filter] = 'uuid:' + args.uuid;
  else server.addUSN(filter);
  // A TV without power neither answers searches nor announces itself.
  for (const name of ['_respondToSearch', 'advertise']) {
    const real = server[name];
    if (typeof real === 'function') server[name] = function (...a) {
      if (!state.off && !(name === 'advertise' && state.quiet)) return real.apply(this, a);
    };
  }
  return server.start();
}

web.on('connection', (socket) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});

web.listen(Number(args.http || 0), '0.0.0.0', () => {
  port = web.address().port;
  startSSDP(port).then(() => emit({ event: 'listening', port }), (err) => emit({ event: 'failed', message: String(err) }));
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { return; }
  if (cmd.cmd === 'byebye') {
    // Said before the sockets close, so the datagrams leave.
    server.advertise(false);
    setTimeout(() => { server._stopAdLoop(); server._stop(); emit({ event: 'done', cmd: cmd.cmd }); }, 300);
    return;
  }
  if (cmd.cmd === 'desc') state.desc = cmd.mode;
  const done = () => emit({ event: 'done', cmd: cmd.cmd });
  if (cmd.cmd === 'off') {
    state.off = true;
    if (cmd.refuse && web.listening) {
      web.close();
      for (const socket of sockets) socket.destroy();
    }
  }
  if (cmd.cmd === 'on') {
    for (const res of held.splice(0)) res.socket && res.socket.destroy();
    state.off = false;
    state.quiet = Boolean(cmd.quiet);
    if (!web.listening) {
      web.listen(port, '0.0.0.0', done);
      return;
    }
  }
  done();
}).on('close', () => process.exit(0));
