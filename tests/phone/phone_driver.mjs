// Chromium as the phone, for tests and benchmarks. Talks JSON lines: commands on stdin
// ({"type":"start",...}, "reoffer", "answer", "candidate", "restart-ice", "send", "stats", "stop"), events on stdout
// ("ready", "offer", "candidate", "ice", "connection", "channel-open", "message", "stats", "error").
// Serves its page from 127.0.0.1 (a secure context) and never reaches any other address.
import {createServer} from 'node:http';
import {readFileSync} from 'node:fs';
import {createInterface} from 'node:readline';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const page = readFileSync(join(here, 'phone.html'));

const emit = obj => process.stdout.write(JSON.stringify(obj) + '\n');

const server = createServer((req, res) => {
  res.writeHead(200, {'content-type': 'text/html'});
  res.end(page);
});
await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream=fps=30', '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ],
});
const context = await browser.newContext();
const tab = await context.newPage();
await tab.exposeFunction('emit', emit);
await tab.goto(`http://127.0.0.1:${server.address().port}/`);

let closing = false;
async function shutdown() {
  if (closing) return;
  closing = true;
  try { await browser.close(); } catch {}
  server.close();
  process.exit(0);
}

const lines = createInterface({input: process.stdin});
lines.on('line', line => {
  if (!line.trim()) return;
  let cmd;
  try { cmd = JSON.parse(line); } catch { emit({type: 'error', message: 'bad command'}); return; }
  if (cmd.type === 'quit') { shutdown(); return; }
  tab.evaluate(c => window.handle(c), cmd).catch(e => emit({type: 'error', message: String(e)}));
});
lines.on('close', shutdown);
process.on('SIGTERM', shutdown);
