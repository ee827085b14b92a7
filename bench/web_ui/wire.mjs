// Bytes on the wire of the login page in headless Chromium (wire.sh calls
// it):
//   node wire.mjs PACKAGE_DIR URL
// PACKAGE_DIR is a folder whose node_modules has playwright-core (the
// browser tests' tests/browser). One system Chromium (never a downloaded
// one). Two visits in fresh browser contexts, each a first load (empty
// cache) and then a reload:
// - as a browser comes: compression taken, the cache in use;
// - the reference, as the interface was served before it was compressed
//   and cached: "Accept-Encoding: identity" and the browser's cache off.
// Bytes are what the network stack counted per response (headers and
// body as received, Network.loadingFinished's encodedDataLength), summed
// over every request of the page until the network is idle and the login
// page has shown. Each request goes to standard error; the last line on
// standard output is
//   <first load> <reload> <reference first load> <reference reload>
// in bytes.
import { createRequire } from 'node:module'
import { join } from 'node:path'

const [packageDir, url] = process.argv.slice(2)
if (!packageDir || !url) {
  console.error('usage: node wire.mjs PACKAGE_DIR URL')
  process.exit(2)
}
const { chromium } = createRequire(join(packageDir, 'package.json'))('playwright-core')
const kDeadlineMs = 20000

const flags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]
if (process.env.LUMORA_BROWSER_TRUSTED_SPKI) {
  flags.push(`--ignore-certificate-errors-spki-list=${process.env.LUMORA_BROWSER_TRUSTED_SPKI}`)
}

async function visit(browser, label, reference) {
  const context = await browser.newContext(reference ? { extraHTTPHeaders: { 'Accept-Encoding': 'identity' } } : {})
  try {
    const page = await context.newPage()
    const cdp = await context.newCDPSession(page)
    await cdp.send('Network.enable')
    if (reference) await cdp.send('Network.setCacheDisabled', { cacheDisabled: true })
    const urls = new Map()
    let bytes = 0
    cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url))
    cdp.on('Network.loadingFinished', (e) => {
      bytes += e.encodedDataLength
      console.error(`   ${label}: ${String(e.encodedDataLength).padStart(7)} B  ${urls.get(e.requestId) ?? '?'}`)
    })
    const load = async (go) => {
      bytes = 0
      await go()
      await page.waitForSelector('[data-page="login"]', { state: 'attached', timeout: kDeadlineMs })
      await page.waitForLoadState('networkidle', { timeout: kDeadlineMs })
      return bytes
    }
    const first = await load(() => page.goto(url, { waitUntil: 'load', timeout: kDeadlineMs }))
    const again = await load(() => page.reload({ waitUntil: 'load', timeout: kDeadlineMs }))
    return [first, again]
  } finally {
    await context.close()
  }
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: flags })
try {
  const [first, reload] = await visit(browser, 'browser', false)
  const [refFirst, refReload] = await visit(browser, 'reference', true)
  console.log([first, reload, refFirst, refReload].join(' '))
} finally {
  await browser.close()
}
