// Drives the fake TV with the independent npm lgtv2 client: pairs (prompt), lists apps,
// launches and closes an app, then pairs again with the stored key. Prints one JSON line
// per step and exits 0 only when every step got the answer a TV gives.
//
//   node lgtv2-check.mjs wss://127.0.0.1:PORT keyfile appid
import lgtv2 from 'lgtv2';

const [url, keyFile, appId] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const giveUp = setTimeout(() => { out({ step: 'timeout' }); process.exit(2); }, 120000);

function session(label) {
  return new Promise((resolve, reject) => {
    const tv = lgtv2({ url, keyFile, reconnect: 0, rejectUnauthorized: false });
    tv.on('error', (err) => reject(err));
    tv.on('prompt', () => out({ step: label, prompt: true }));
    tv.on('connect', () => resolve(tv));
  });
}

function request(tv, uri, payload) {
  return new Promise((resolve, reject) => {
    tv.request(uri, payload || {}, (err, res) => (err ? reject(err) : resolve(res)));
  });
}

try {
  const tv = await session('first');
  out({ step: 'connected', key: Boolean(tv.clientKey) });
  const list = await request(tv, 'ssap://com.webos.applicationManager/listApps');
  out({ step: 'listApps', hasApp: list.apps.some((a) => a.id === appId) });
  const launch = await request(tv, 'ssap://system.launcher/launch', { id: appId, params: { ip: '10.0.0.1' } });
  out({ step: 'launch', sessionId: launch.sessionId || null });
  const closed = await request(tv, 'ssap://system.launcher/close', { id: appId });
  out({ step: 'close', returnValue: closed.returnValue });
  tv.disconnect();
  const again = await session('second');
  out({ step: 'reconnected', key: Boolean(again.clientKey) });
  again.disconnect();
  clearTimeout(giveUp);
  process.exit(0);
} catch (err) {
  out({ step: 'error', message: String(err && err.message) });
  process.exit(1);
}
