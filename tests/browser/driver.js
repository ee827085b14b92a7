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
//   {"id":4,"cmd":"click","selector":"button","timeout":10000}
//   {"id":5,"cmd":"fill","selector":"input","text":"...","timeout":10000}
//   {"id":6,"cmd":"text","selector":"p","timeout":10000}   (innerText)
//   {"id":7,"cmd":"url"}
//   {"id":7,"cmd":"waitFor","selector":"p","state":"detached","timeout":10000}
//   {"id":8,"cmd":"clockInstall","time":0}   (optional start time, ms)
//   {"id":9,"cmd":"clockFastForward","ms":45000}
//   {"id":10,"cmd":"clockRunFor","ms":1000}
//   {"id":11,"cmd":"clockPause"}   (the fake time stands still from now on)
//   {"id":12,"cmd":"dialogs","accept":true}   (answer to alert/confirm/prompt)
//   {"id":13,"cmd":"viewport","width":390,"height":844}   (CSS pixels)
//   {"id":11,"cmd":"close"}
// An "html" page comes with the pages' shared scripts (pages/join.js)
// already inlined by the test helper: set as content, it has no folder to
// load them from.
// Replies: {"id":N,"result":...} or {"id":N,"error":"..."}. The page reports
// with window.lumoraEmit(value) -> {"event":value}; its console lines come
// as {"console":"..."}. After an "open" the page's window.lumoraStart(params)
// is called when it exists. Every address the page's main frame moves to,
// client-side history changes included, comes as {"url":"..."}; every
// request the page makes, once answered or failed, as
// {"request":{"method","url","headers","status","failure"}} (headers as
// sent, names in lower case, cookies and X-CSRF-Token included; status 0 and
// the failure's text when no answer came). The page's WebSockets are
// reported as events {"type":"websocket","url","state":"open"|"closed"};
// its dialogs as console lines "dialog: <type>: <message>", dismissed unless
// the test chose to accept them. No browser is ever downloaded: the system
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
  // Plain-HTTP pages of the tests open as plain HTTP: no attempt at an
  // HTTPS upgrade first.
  '--disable-features=WebRtcHideLocalIpsWithMdns,HttpsUpgrades,HttpsFirstBalancedModeAutoEnable',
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
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) out({ url: frame.url() });
  });
  const logRequest = async (request, status, failure) => {
    let headers = {};
    try {
      headers = await request.allHeaders();
    } catch (e) {
      headers = request.headers();
    }
    out({ request: { method: request.method(), url: request.url(), headers, status, failure } });
  };
  page.on('websocket', (ws) => {
    out({ event: { type: 'websocket', url: ws.url(), state: 'open' } });
    ws.on('close', () => out({ event: { type: 'websocket', url: ws.url(), state: 'closed' } }));
  });
  let acceptDialogs = false;
  page.on('dialog', async (dialog) => {
    out({ console: `dialog: ${dialog.type()}: ${dialog.message()}` });
    await (acceptDialogs ? dialog.accept() : dialog.dismiss()).catch(() => {});
  });
  page.on('requestfinished', async (request) => {
    let status = 0;
    try {
      const response = await request.response();
      status = response ? response.status() : 0;
    } catch (e) {
      status = 0;
    }
    await logRequest(request, status, '');
  });
  page.on('requestfailed', (request) => {
    const failure = request.failure();
    return logRequest(request, 0, failure ? failure.errorText : 'failed');
  });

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
      case 'click':
        await page.locator(c.selector).first().click({ timeout: c.timeout });
        return true;
      case 'fill':
        await page.locator(c.selector).first().fill(c.text, { timeout: c.timeout });
        return true;
      case 'text':
        return page.locator(c.selector).first().innerText({ timeout: c.timeout });
      case 'url':
        return page.url();
      case 'waitFor':
        await page.locator(c.selector).first().waitFor({ state: c.state, timeout: c.timeout });
        return true;
      case 'clockInstall':
        await page.clock.install(c.time === undefined ? {} : { time: c.time });
        return true;
      case 'clockFastForward':
        await page.clock.fastForward(c.ms);
        return true;
      case 'clockRunFor':
        await page.clock.runFor(c.ms);
        return true;
      case 'clockPause': {
        // The fake time flows until it stands: aim a little ahead of the
        // page's now, and again should the time have passed that already.
        let failure;
        for (let attempt = 0; attempt < 5; attempt += 1) {
          const now = await page.evaluate(() => Date.now());
          try {
            await page.clock.pauseAt(now + 20);
            return true;
          } catch (e) {
            failure = e;
          }
        }
        throw failure;
      }
      case 'dialogs':
        acceptDialogs = c.accept === true;
        return true;
      case 'viewport':
        await page.setViewportSize({ width: c.width, height: c.height });
        return true;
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
