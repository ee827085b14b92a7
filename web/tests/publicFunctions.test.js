// The stand-alone helper script web/public/js/functions.js, run as the
// classic script a page would load: in a fresh global with only the browser
// objects it reads.
import { readFileSync } from 'node:fs'
import { webcrypto } from 'node:crypto'
import vm from 'node:vm'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const source = readFileSync(new URL('../public/js/functions.js', import.meta.url), 'utf8')

function load(globals = {}) {
  const context = vm.createContext({
    URL,
    Intl,
    Date,
    crypto: webcrypto,
    setTimeout,
    clearTimeout,
    navigator: { languages: ['en-US'], language: 'en-US', userAgent: '' },
    ...globals,
  })
  vm.runInContext(source, context, { filename: 'functions.js' })
  return context.ZkFunctions
}

describe('prefix length and netmask', () => {
  const f = load()
  it.each([
    [0, '0.0.0.0'],
    [1, '128.0.0.0'],
    [8, '255.0.0.0'],
    [23, '255.255.254.0'],
    [24, '255.255.255.0'],
    [31, '255.255.255.254'],
    [32, '255.255.255.255'],
  ])('/%i is %s and back', (prefix, mask) => {
    expect(f.prefixToNetmask(prefix)).toBe(mask)
    expect(f.netmaskToPrefix(mask)).toBe(prefix)
  })
  it.each([-1, 33, 24.5, '24x', null, undefined])('no netmask of prefix %s', (p) => {
    expect(f.prefixToNetmask(p)).toBeNull()
  })
  it.each(['255.0.255.0', '255.255.255.1', '0.255.255.255', '255.255.256.0', '255.255.255', 'mask', '255.255.255.0 '])(
    'no prefix of %s',
    (mask) => {
      expect(f.netmaskToPrefix(mask)).toBeNull()
    },
  )
})

describe('addresses', () => {
  const f = load({ location: { href: 'https://10.0.0.5:8443/details' } })
  it.each([
    ['192.168.1.1', true, false],
    ['255.255.255.255', true, false],
    ['256.1.1.1', false, false],
    ['01.2.3.4', false, false],
    ['1.2.3', false, false],
    ['::1', false, true],
    ['fe80::1:2', false, true],
    ['::ffff:192.0.2.1', false, true],
    ['1::2::3', false, false],
    ['[::1]', false, false],
    ['example.com', false, false],
  ])('%s: IPv4 %s, IPv6 %s', (text, v4, v6) => {
    expect(f.isIPv4(text)).toBe(v4)
    expect(f.isIPv6(text)).toBe(v6)
  })
  it('replaces only the host of a link, keeping scheme, port and path', () => {
    expect(f.replaceIp('https://runtime.local:8443/vnc?x=1#y', '192.0.2.7')).toBe('https://192.0.2.7:8443/vnc?x=1#y')
    expect(f.replaceIp('http://localhost:8080/', '2001:db8::1')).toBe('http://[2001:db8::1]:8080/')
    expect(f.replaceIp('/about', '192.0.2.7')).toBe('https://192.0.2.7:8443/about')
  })
  it.each(['evil.example', '192.0.2.7/x', '<b>1.2.3.4</b>', '1.2.3.4:80', ''])('refuses %j as the address', (ip) => {
    expect(f.replaceIp('https://10.0.0.5/', ip)).toBeNull()
  })
})

describe('time', () => {
  const f = load()
  it('adds units and measures spans', () => {
    const t0 = new Date('2026-03-01T00:00:00Z')
    expect(f.addTime(t0, 90, 'm').toISOString()).toBe('2026-03-01T01:30:00.000Z')
    expect(f.addTime(t0.getTime(), -1, 'd').toISOString()).toBe('2026-02-28T00:00:00.000Z')
    expect(f.addTime('not a date', 1, 's')).toBeNull()
    expect(f.addTime(t0, 1, 'fortnight')).toBeNull()
    expect(f.timeBetween(t0, '2026-03-01T00:00:02Z')).toBe(2000)
    expect(f.timeBetween(t0, {})).toBeNaN()
  })
  it.each([
    [0, '0s'],
    [59.9, '59s'],
    [3600, '1h'],
    [93784, '1d 2h 3m 4s'],
    [-61, '-1m 1s'],
    [NaN, ''],
  ])('duration of %s s is %j', (s, text) => {
    expect(f.formatDuration(s)).toBe(text)
  })
  it.each([
    [-5 * 60 * 1000, 'en', '5 minutes ago'],
    [2 * 86400 * 1000, 'en', 'in 2 days'],
    [-86400 * 1000, 'en', 'yesterday'],
    [400, 'en', 'now'],
    [-3 * 3600 * 1000, 'it', '3 ore fa'],
  ])('relative time of %i ms (%s) is %j', (offset, locale, text) => {
    const now = Date.UTC(2026, 5, 1)
    expect(f.relativeTime(now + offset, now, locale)).toBe(text)
  })
})

describe('language and platform', () => {
  it.each([
    [['it-CH', 'en'], 'it-IT'],
    [['EN-us'], 'en-US'],
    [['fr-FR', 'de'], 'en-US'],
    [['fr-FR', 'it'], 'it-IT'],
    [[], 'en-US'],
  ])('browser languages %j give %s', (languages, want) => {
    const f = load({ navigator: { languages, language: languages[0] } })
    expect(f.detectLanguage()).toBe(want)
  })
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'ios'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 'android'],
    ['Mozilla/5.0 (X11; CrOS x86_64 15000.0.0)', 'chromeos'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['curl/8.0', 'other'],
  ])('%s is %s', (ua, platform) => {
    expect(load().detectPlatform(ua)).toBe(platform)
  })
  it('takes a touch Mac for an iPad', () => {
    const f = load({ navigator: { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15)', maxTouchPoints: 5 } })
    expect(f.detectPlatform()).toBe('ios')
    expect(f.isMobile()).toBe(true)
  })
})

describe('random strings', () => {
  it('draws only from the alphabet, every character of it', () => {
    const f = load()
    const s = f.randomString(4000, 'abc')
    expect(s).toHaveLength(4000)
    expect(s).toMatch(/^[abc]+$/)
    for (const c of 'abc') expect(s.split(c).length - 1).toBeGreaterThan(1000)
    expect(f.randomString(20)).toMatch(/^[A-Za-z0-9]{20}$/)
    expect(f.randomString(0)).toBe('')
  })
  it('draws from the cryptographic generator and refuses bad lengths', () => {
    const getRandomValues = vi.fn((a) => webcrypto.getRandomValues(a))
    const f = load({ crypto: { getRandomValues } })
    f.randomString(8)
    expect(getRandomValues).toHaveBeenCalled()
    expect(() => f.randomString(-1)).toThrow(/whole number/)
    expect(() => f.randomString(2.5)).toThrow(/whole number/)
    expect(() => load({ crypto: undefined }).randomString(4)).toThrow(/cryptographic/)
  })
})

describe('throttle and debounce', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('throttle calls at once, then once at the end of the window with the last arguments', () => {
    const f = load({ setTimeout, clearTimeout, Date })
    const calls = []
    const t = f.throttle((x) => calls.push(x), 100)
    t(1)
    t(2)
    t(3)
    expect(calls).toEqual([1])
    vi.advanceTimersByTime(100)
    expect(calls).toEqual([1, 3])
    vi.advanceTimersByTime(500)
    t(4)
    expect(calls).toEqual([1, 3, 4])
    t(5)
    t.cancel()
    vi.advanceTimersByTime(500)
    expect(calls).toEqual([1, 3, 4])
  })

  it('debounce calls once after the quiet time with the last arguments', () => {
    const f = load({ setTimeout, clearTimeout })
    const calls = []
    const d = f.debounce((x) => calls.push(x), 50)
    d(1)
    vi.advanceTimersByTime(40)
    d(2)
    vi.advanceTimersByTime(40)
    expect(calls).toEqual([])
    vi.advanceTimersByTime(10)
    expect(calls).toEqual([2])
    d(3)
    d.cancel()
    vi.advanceTimersByTime(100)
    expect(calls).toEqual([2])
  })
})

describe('JSON, numbers and WebSocket texts', () => {
  const f = load()
  it.each([
    ['{"a":1}', true],
    ['[1,2]', true],
    ['"text"', false],
    ['42', false],
    ['null', false],
    ['{a:1}', false],
    [undefined, false],
  ])('isJson(%j) is %s', (text, want) => {
    expect(f.isJson(text)).toBe(want)
  })
  it.each([
    [3, true],
    [-2.5, true],
    ['1e3', true],
    ['.5', true],
    ['-7', true],
    [NaN, false],
    [Infinity, false],
    ['', false],
    [' 1', false],
    ['0x10', false],
    ['1e999', false],
    [null, false],
  ])('isNumeric(%j) is %s', (value, want) => {
    expect(f.isNumeric(value)).toBe(want)
  })
  it('names close codes, also of an event', () => {
    expect(f.webSocketErrorText(1006)).toBe('The connection was lost')
    expect(f.webSocketErrorText({ code: 1015 })).toBe('TLS handshake failed')
    expect(f.webSocketErrorText(4001)).toBe('Closed by the application (code 4001)')
    expect(f.webSocketErrorText(1004)).toBe('Unknown close code 1004')
  })
})

describe('copying', () => {
  it('uses the clipboard API in a secure context', async () => {
    const writeText = vi.fn(() => Promise.resolve())
    const f = load({ isSecureContext: true, navigator: { clipboard: { writeText } } })
    await expect(f.copyText('abc')).resolves.toBe(true)
    expect(writeText).toHaveBeenCalledWith('abc')
  })
  it('falls back to the copy command and reports its result', async () => {
    const appended = []
    const document = {
      body: { appendChild: (n) => appended.push(n), removeChild: (n) => appended.splice(appended.indexOf(n), 1) },
      createElement: () => ({ style: {}, setAttribute() {}, select() {} }),
      execCommand: vi.fn(() => true),
    }
    const f = load({ isSecureContext: false, document, navigator: {} })
    await expect(f.copyText('x')).resolves.toBe(true)
    expect(document.execCommand).toHaveBeenCalledWith('copy')
    expect(appended).toEqual([])
    document.execCommand = () => {
      throw new Error('denied')
    }
    await expect(f.copyText('x')).resolves.toBe(false)
    await expect(load({ navigator: {} }).copyText('x')).resolves.toBe(false)
  })
})
