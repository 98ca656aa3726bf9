// An mDNS responder for the discovery tests, on the independent multicast-dns package.
// Usage: node responder.js '<json config>'
//   config: {port, group, interface, delay, services: [{name, host, port, addresses: [...], ttl}]}
//   delay: milliseconds before each answer to a query (a responder's wait for shared records);
//          a service that says goodbye meanwhile is left out of it
//   Addresses are answered in the order given (IPv6 text gives AAAA, IPv4 text A).
// Commands on stdin, one JSON object a line:
//   {"op":"goodbye","name":"X"}   announce X gone (TTL 0) and stop answering for it
//   {"op":"add","service":{...}}  start answering for a service and announce it
// Prints "ready" once it listens, and one JSON line per question it answers.
'use strict';
const net = require('net');
const readline = require('readline');
const mdnsFactory = require('multicast-dns');

const config = JSON.parse(process.argv[2] || '{}');
const TYPE = '_googlecast._tcp.local';
let services = config.services || [];

const mdns = mdnsFactory({
  port: config.port || 5353,
  ip: config.group || '224.0.0.251',
  interface: config.interface || '127.0.0.1',
  bind: '0.0.0.0',
  multicast: true,
  loopback: true,
  reuseAddr: true,
});

const instanceName = (s) => `${s.name}.${TYPE}`;
const ttlOf = (s) => (s.ttl === undefined ? 120 : s.ttl);

function addressRecords(s, ttl, only) {
  return (s.addresses || [])
    .map((a) => ({ name: s.host, type: net.isIPv6(a) ? 'AAAA' : 'A', ttl, data: a }))
    .filter((r) => !only || r.type === only);
}

function srvRecords(s, ttl) {
  return [
    { name: instanceName(s), type: 'SRV', ttl, data: { priority: 0, weight: 0, port: s.port, target: s.host } },
    { name: instanceName(s), type: 'TXT', ttl, data: ['id=' + s.name] },
  ];
}

function fullAnswer(list, ttl) {
  const answers = list.map((s) => ({ name: TYPE, type: 'PTR', ttl: ttl === undefined ? ttlOf(s) : ttl, data: instanceName(s) }));
  const additionals = [];
  for (const s of list) additionals.push(...srvRecords(s, ttl === undefined ? ttlOf(s) : ttl));
  for (const s of list) additionals.push(...addressRecords(s, ttl === undefined ? ttlOf(s) : ttl));
  return { answers, additionals };
}

function answerFor(q) {
  const name = q.name.toLowerCase();
  if (name === TYPE && (q.type === 'PTR' || q.type === 'ANY')) return services.length ? fullAnswer(services) : null;
  const byInstance = services.filter((s) => instanceName(s).toLowerCase() === name);
  const byHost = services.filter((s) => s.host.toLowerCase() === name);
  if (byInstance.length && (q.type === 'SRV' || q.type === 'ANY')) {
    return { answers: [].concat(...byInstance.map((s) => srvRecords(s, ttlOf(s)))),
             additionals: [].concat(...byInstance.map((s) => addressRecords(s, ttlOf(s)))) };
  }
  if (byHost.length && (q.type === 'A' || q.type === 'AAAA')) {
    const answers = [].concat(...byHost.map((s) => addressRecords(s, ttlOf(s), q.type)));
    if (answers.length) return { answers };
  }
  return null;
}

mdns.on('query', (query) => {
  for (const q of query.questions) {
    if (!answerFor(q)) continue;
    process.stdout.write(JSON.stringify({ answered: q.name, type: q.type }) + '\n');
    // Built again when it goes out: a goodbye in the meantime withdraws the service from it,
    // as a responder's pending answers never outlive its goodbye.
    const send = () => {
      const reply = answerFor(q);
      if (reply) mdns.respond(reply);
    };
    if (config.delay) setTimeout(send, config.delay);
    else send();
  }
});

mdns.on('ready', () => process.stdout.write('ready\n'));
mdns.on('error', (err) => {
  process.stderr.write(String(err) + '\n');
  process.exit(1);
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  if (cmd.op === 'goodbye') {
    const gone = services.filter((s) => s.name === cmd.name);
    services = services.filter((s) => s.name !== cmd.name);
    if (gone.length) mdns.respond(fullAnswer(gone, 0));
  } else if (cmd.op === 'add') {
    services.push(cmd.service);
    mdns.respond(fullAnswer([cmd.service]));
  }
  process.stdout.write(JSON.stringify({ done: cmd.op }) + '\n');
});
