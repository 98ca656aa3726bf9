// Runs the roku-client package's app query and launch against the ECP address given as the
// first argument and prints what came back as one JSON line; exits non-zero on any failure.
const { RokuClient } = require('roku-client');

async function main() {
  const client = new RokuClient(process.argv[2]);
  const apps = await client.apps();
  await client.launch(process.argv[3] || '483617');
  process.stdout.write(JSON.stringify({ apps }) + '\n');
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ error: String(error) }) + '\n');
  process.exit(1);
});
