// First contentful paint of one page address on two servers (run.sh calls
// it):
//   node fcp.mjs PACKAGE_DIR LOADS URL_A URL_B
// PACKAGE_DIR is a folder whose node_modules has playwright-core (the
// browser tests' tests/browser).
// One headless system Chromium (never a downloaded one); every load is cold:
// a fresh browser context (empty cache, no cookies, no open connections or
// TLS sessions), then the paint entry of the page. The two servers take
// turns, so drift on a shared machine falls on both alike; one load of each
// goes first as warm-up and is not counted. The browser trusts only the
// certificate keys in LUMORA_BROWSER_TRUSTED_SPKI (base64 SHA-256 of each
// SubjectPublicKeyInfo, comma-separated). Each load goes to standard error;
// the last line on standard output is
//   <median A ms> <median B ms> <min A> <max A> <min B> <max B> <served A> <served B>
// where "served" is the median time by which every file fetched before the
// paint had arrived: the servers' own share of the figure.
import { createRequire } from 'node:module'
import { join } from 'node:path'

const [packageDir, loadsText, urlA, urlB] = process.argv.slice(2)
const loads = Number(loadsText)
if (!packageDir || !(loads > 0) || !urlA || !urlB) {
  console.error('usage: node fcp.mjs PACKAGE_DIR LOADS URL_A URL_B')
  process.exit(2)
}
const { chromium } = createRequire(join(packageDir, 'package.json'))('playwright-core')

// A page that paints nothing within this time has failed to load.
const kPaintDeadlineMs = 15000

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

async function coldLoad(browser, url) {
  const context = await browser.newContext()
  try {
    const page = await context.newPage()
    const errors = []
    page.on('pageerror', (e) => errors.push(e.message))
    const reply = await page.goto(url, { waitUntil: 'load', timeout: kPaintDeadlineMs })
    if (!reply || !reply.ok()) throw new Error(`${url}: status ${reply ? reply.status() : 'none'}`)
    const fcp = await page.evaluate(
      (deadline) =>
        new Promise((resolve) => {
          const found = () => performance.getEntriesByName('first-contentful-paint')[0]
          if (found()) return resolve(found().startTime)
          new PerformanceObserver(() => {
            if (found()) resolve(found().startTime)
          }).observe({ type: 'paint', buffered: true })
          setTimeout(() => resolve(found() ? found().startTime : null), deadline)
        }),
      kPaintDeadlineMs,
    )
    if (fcp === null) {
      throw new Error(`${url}: no contentful paint within ${kPaintDeadlineMs} ms${errors.length ? ` (${errors[0]})` : ''}`)
    }
    // The paint must be the page asked for, not an error panel: its root
    // carries data-page with the address's last segment.
    const name = new URL(url).pathname.split('/').filter(Boolean).pop() || ''
    const shown = await page
      .waitForSelector(`[data-page="${name}"]`, { state: 'attached', timeout: kPaintDeadlineMs })
      .then(
        () => true,
        () => false,
      )
    if (!shown) {
      const text = (await page.textContent('body').catch(() => '')) || ''
      throw new Error(`${url}: the page "${name}" did not show (the page says: ${text.trim().slice(0, 200)})`)
    }
    // The server's share: when the last file fetched before the paint (the
    // page, its bundles and style sheets) had fully arrived.
    const served = await page.evaluate(
      (paint) =>
        Math.max(
          ...performance
            .getEntries()
            .filter((e) => (e.entryType === 'navigation' || e.entryType === 'resource') && e.responseEnd <= paint)
            .map((e) => e.responseEnd),
        ),
      fcp,
    )
    return { fcp, served }
  } finally {
    await context.close()
  }
}

function median(values) {
  const s = [...values].sort((a, b) => a - b)
  const mid = Math.floor(s.length / 2)
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: flags })
try {
  await coldLoad(browser, urlA)
  await coldLoad(browser, urlB)
  const a = []
  const b = []
  const servedA = []
  const servedB = []
  for (let i = 0; i < loads; i++) {
    // Alternate which server goes first, so neither always follows the other.
    const order = i % 2 ? [[urlB, b, servedB], [urlA, a, servedA]] : [[urlA, a, servedA], [urlB, b, servedB]]
    for (const [url, into, servedInto] of order) {
      const { fcp, served } = await coldLoad(browser, url)
      into.push(fcp)
      servedInto.push(served)
      console.error(`   load ${i + 1}: FCP ${fcp.toFixed(1)} ms, files in by ${served.toFixed(1)} ms  ${url}`)
    }
  }
  const f = (v) => v.toFixed(1)
  const figures = [median(a), median(b), Math.min(...a), Math.max(...a), Math.min(...b), Math.max(...b)]
  console.log([...figures, median(servedA), median(servedB)].map(f).join(' '))
} finally {
  await browser.close()
}
