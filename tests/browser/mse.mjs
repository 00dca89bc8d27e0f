// Plays a live stream of the running daemon in headless Chromium.
//   node mse.mjs <host:port> <cam/stream> <0|1 audio>
// Prints the page's result as JSON; exit status 0 when video frames advanced.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [addr, key, audio] = process.argv.slice(2);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovix-chromium-'));
let ok = false;
try {
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await context.newPage();
  // The page comes from its own loopback origin, as a remote viewer's would;
  // the daemon must admit it through server.allowed_origins.
  const html = fs.readFileSync(new URL('./mse.html', import.meta.url), 'utf8');
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  await page.goto(`http://127.0.0.1:${port}/mse.html?addr=${addr}&key=${encodeURIComponent(key)}&audio=${audio}`);
  const handle = await page.waitForFunction(() => window.result, null, { timeout: 40000 });
  const result = await handle.jsonValue();
  console.log(JSON.stringify(result));
  ok = result.ok === true;
  await context.close();
  server.close();
} catch (e) {
  console.log(JSON.stringify({ ok: false, why: String(e) }));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(ok ? 0 : 1);
