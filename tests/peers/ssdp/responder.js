// SSDP responder for tests: node-ssdp servers advertising the devices of the configuration
// (argv[2], JSON {"address", "interface", "devices": [...]}) and one HTTP server answering
// their descriptions. Each device: {"uuid", "type", "friendlyName", "manufacturer",
// "modelName", "applicationURL"?, "serviceStatus"?}. "applicationURL" is sent as the DIAL
// "Application-URL" header of the description answer ("{base}" stands for this server);
// "serviceStatus" is the status of the service description (200 by default).
// Prints {"event":"ready"} once listening and {"event":"request","path":...} per request;
// on stdin {"cmd":"stop"} says byebye and exits.
const http = require('http');
const { Server } = require('node-ssdp');

const config = JSON.parse(process.argv[2]);
const emit = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const escape = (text) => String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

function description(device) {
  const service = device.type.startsWith('urn:dial-multiscreen-org')
    ? 'urn:dial-multiscreen-org:service:dial:1'
    : 'urn:roku-com:service:ecp:1';
  return `<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>${escape(device.type)}</deviceType>
    <friendlyName>${escape(device.friendlyName)}</friendlyName>
    <manufacturer>${escape(device.manufacturer)}</manufacturer>
    <modelName>${escape(device.modelName)}</modelName>
    <modelNumber>1</modelNumber>
    <UDN>uuid:${escape(device.uuid)}</UDN>
    <serviceList>
      <service>
        <serviceType>${service}</serviceType>
        <serviceId>urn:x:serviceId:main</serviceId>
        <controlURL>/${escape(device.uuid)}/control</controlURL>
        <eventSubURL></eventSubURL>
        <SCPDURL>/${escape(device.uuid)}/scpd.xml</SCPDURL>
      </service>
    </serviceList>
  </device>
</root>
`;
}

const scpd = `<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <actionList></actionList>
  <serviceStateTable></serviceStateTable>
</scpd>
`;

const servers = [];
const web = http.createServer((req, res) => {
  emit({ event: 'request', path: req.url });
  const base = `http://${config.address}:${web.address().port}`;
  for (const device of config.devices) {
    if (req.url === `/${device.uuid}.xml`) {
      const headers = { 'Content-Type': 'text/xml; charset="utf-8"' };
      if (device.applicationURL) headers['Application-URL'] = device.applicationURL.replace('{base}', base);
      res.writeHead(200, headers);
      return res.end(description(device));
    }
    if (req.url === `/${device.uuid}/scpd.xml`) {
      const status = device.serviceStatus || 200;
      res.writeHead(status, { 'Content-Type': 'text/xml; charset="utf-8"' });
      return res.end(status === 200 ? scpd : '');
    }
  }
  res.writeHead(404);
  res.end();
});

web.listen(0, config.address, () => {
  const base = `http://${config.address}:${web.address().port}`;
  let started = 0;
  for (const device of config.devices) {
    const server = new Server({
      location: `${base}/${device.uuid}.xml`,
      udn: `uuid:${device.uuid}`,
      interfaces: [config.interface],
      adInterval: 60000,
    });
    server.addUSN('upnp:rootdevice');
    server.addUSN(device.type);
    for (const extra of device.searchTargets || []) server.addUSN(extra);
    servers.push(server);
    server.start((error) => {
      if (error) {
        emit({ event: 'error', error: String(error) });
        process.exit(1);
      }
      if (++started === config.devices.length) emit({ event: 'ready', port: web.address().port });
    });
  }
});

let input = '';
process.stdin.on('data', (chunk) => {
  input += chunk;
  let newline;
  while ((newline = input.indexOf('\n')) >= 0) {
    const line = input.slice(0, newline);
    input = input.slice(newline + 1);
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch (e) {
      continue;
    }
    if (cmd.cmd === 'stop') {
      for (const server of servers) server.stop();
      emit({ event: 'done' });
      process.exit(0);
    }
  }
});
process.stdin.on('end', () => process.exit(0));
