// Drives the system Chromium for the runtime's browser tests.
//
// Started by the test helper (src/testing/browser) as
//   node driver.js <user-data-dir>
// It launches Chromium headless with a fresh profile in <user-data-dir>,
// then reads one JSON command per line on standard input and writes one
// JSON line per reply, page event and console line on standard output:
//   {"id":1,"cmd":"open","html":"...","params":{...}}   (or "url")
//   {"id":2,"cmd":"evaluate","expression":"..."}
//   {"id":3,"cmd":"screenshot","selector":"video","path":"/tmp/x.png"}
//   {"id":4,"cmd":"close"}
// An "html" page comes with the pages' shared scripts (pages/join.js)
// already inlined by the test helper: set as content, it has no folder to
// load them from.
// Replies: {"id":N,"result":...} or {"id":N,"error":"..."}. The page reports
// with window.lumoraEmit(value) -> {"event":value}; its console lines come
// as {"console":"..."}. After an "open" the page's window.lumoraStart(params)
// is called when it exists. No browser is ever downloaded: the system
// Chromium is the only one used.
'use strict';

const readline = require('readline');
const { chromium } = require('playwright-core');

const kChromium = '/usr/bin/chromium';
const kFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

function out(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

async function main() {
  const userDataDir = process.argv[2];
  if (!userDataDir) throw new Error('usage: node driver.js <user-data-dir>');
  // A test serving HTTPS with a certificate of its own names the keys to
  // accept (base64 SHA-256 of each SubjectPublicKeyInfo, comma-separated):
  // only certificates of those keys are let through, never any other.
  const flags = [...kFlags];
  const trusted = process.env.LUMORA_BROWSER_TRUSTED_SPKI;
  if (trusted) flags.push(`--ignore-certificate-errors-spki-list=${trusted}`);
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: kChromium,
    headless: true,
    args: flags,
    handleSIGTERM: true,
    handleSIGINT: true,
    handleSIGHUP: true,
  });
  const page = context.pages()[0] || (await context.newPage());
  page.on('console', (m) => out({ console: `${m.type()}: ${m.text()}` }));
  page.on('pageerror', (e) => out({ console: `pageerror: ${e.message}` }));
  await page.exposeFunction('lumoraEmit', (value) => out({ event: value }));

  let closing = false;
  const close = async () => {
    if (closing) return;
    closing = true;
    await context.close().catch(() => {});
  };

  const run = async (c) => {
    switch (c.cmd) {
      case 'open':
        if (c.url) {
          await page.goto(c.url);
        } else {
          await page.setContent(c.html || '');
        }
        return page.evaluate((params) => {
          if (typeof window.lumoraStart === 'function') window.lumoraStart(params);
          return true;
        }, c.params || {});
      case 'evaluate':
        return page.evaluate(c.expression);
      case 'screenshot': {
        const target = c.selector ? page.locator(c.selector).first() : page;
        await target.screenshot({ path: c.path });
        return c.path;
      }
      case 'close':
        await close();
        return true;
      default:
        throw new Error(`unknown command ${c.cmd}`);
    }
  };

  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    let c;
    try {
      c = JSON.parse(line);
    } catch (e) {
      out({ error: `bad command: ${e.message}` });
      return;
    }
    try {
      const result = await run(c);
      out({ id: c.id, result: result === undefined ? null : result });
    } catch (e) {
      out({ id: c.id, error: String(e && e.message ? e.message : e) });
    }
    if (c.cmd === 'close') process.exit(0);
  });
  // The test ended or died: the browser goes with it.
  lines.on('close', async () => {
    await close();
    process.exit(0);
  });
  out({ ready: true });
}

main().catch((e) => {
  out({ fatal: String(e && e.message ? e.message : e) });
  process.exit(1);
});
