/*
 * Small browser helpers of the runtime's web interface, as one classic
 * script with no dependencies: load it with <script src="/js/functions.js">
 * and use window.ZkFunctions. The application itself does not load it; it
 * is kept for pages and tools that run outside the bundles.
 */
(function (root) {
  'use strict'

  // --- time arithmetic -----------------------------------------------------

  var UNIT_MS = {
    ms: 1,
    s: 1000,
    m: 60 * 1000,
    h: 60 * 60 * 1000,
    d: 24 * 60 * 60 * 1000,
    w: 7 * 24 * 60 * 60 * 1000,
  }

  // A new Date `amount` units (ms, s, m, h, d, w) after `date` (a Date, a
  // time in ms or a date text); null when the date or the unit is not one.
  function addTime(date, amount, unit) {
    var base = toDate(date)
    var step = UNIT_MS[unit || 'ms']
    if (!base || step === undefined || !isFiniteNumber(amount)) return null
    return new Date(base.getTime() + amount * step)
  }

  // Milliseconds from `from` to `to` (negative when `to` is earlier); NaN
  // when either is not a date.
  function timeBetween(from, to) {
    var a = toDate(from)
    var b = toDate(to)
    return a && b ? b.getTime() - a.getTime() : NaN
  }

  // "1d 2h 3m 4s" of a number of seconds: whole seconds, zero parts left
  // out, "0s" for zero and a leading "-" for a negative span.
  function formatDuration(seconds) {
    if (!isFiniteNumber(seconds)) return ''
    var sign = seconds < 0 ? '-' : ''
    var left = Math.floor(Math.abs(seconds))
    var parts = []
    var units = [
      ['d', 86400],
      ['h', 3600],
      ['m', 60],
      ['s', 1],
    ]
    for (var i = 0; i < units.length; i++) {
      var n = Math.floor(left / units[i][1])
      left -= n * units[i][1]
      if (n > 0) parts.push(n + units[i][0])
    }
    return parts.length ? sign + parts.join(' ') : '0s'
  }

  function toDate(value) {
    if (value instanceof Date) return isNaN(value.getTime()) ? null : value
    if (typeof value === 'number' || typeof value === 'string') {
      var d = new Date(value)
      return isNaN(d.getTime()) ? null : d
    }
    return null
  }

  // --- language detection ----------------------------------------------------

  // The first of the browser's preferred languages that `supported` has,
  // matched exactly (case-insensitive) or by its primary subtag ("it" and
  // "it-CH" both give "it-IT"); else `fallback`.
  function detectLanguage(supported, fallback, preferred) {
    supported = supported || ['en-US', 'it-IT']
    fallback = fallback || supported[0]
    if (!preferred) {
      var nav = root.navigator || {}
      preferred = nav.languages && nav.languages.length ? nav.languages : [nav.language]
    }
    var lower = supported.map(function (s) {
      return String(s).toLowerCase()
    })
    for (var i = 0; i < preferred.length; i++) {
      if (typeof preferred[i] !== 'string' || !preferred[i]) continue
      var want = preferred[i].toLowerCase()
      var exact = lower.indexOf(want)
      if (exact >= 0) return supported[exact]
      var primary = want.split('-')[0]
      for (var j = 0; j < lower.length; j++) {
        if (lower[j].split('-')[0] === primary) return supported[j]
      }
    }
    return fallback
  }

  // --- copying ---------------------------------------------------------------

  // Copies text to the clipboard; resolves true when it was copied. Uses the
  // clipboard API where the page may (secure contexts), else a hidden text
  // area and the copy command (plain http on a device address).
  function copyText(text) {
    text = String(text)
    var nav = root.navigator
    if (nav && nav.clipboard && typeof nav.clipboard.writeText === 'function' && root.isSecureContext) {
      return nav.clipboard.writeText(text).then(
        function () {
          return true
        },
        function () {
          return copyWithTextArea(text)
        },
      )
    }
    return Promise.resolve(copyWithTextArea(text))
  }

  function copyWithTextArea(text) {
    var doc = root.document
    if (!doc || !doc.body) return false
    var area = doc.createElement('textarea')
    area.value = text
    area.setAttribute('readonly', '')
    area.style.position = 'fixed'
    area.style.top = '-1000px'
    area.style.opacity = '0'
    doc.body.appendChild(area)
    var ok = false
    try {
      area.select()
      ok = doc.execCommand('copy') === true
    } catch (e) {
      ok = false
    }
    doc.body.removeChild(area)
    return ok
  }

  // --- IP addresses ----------------------------------------------------------

  function isIPv4(text) {
    if (typeof text !== 'string') return false
    var parts = text.split('.')
    if (parts.length !== 4) return false
    for (var i = 0; i < 4; i++) {
      if (!/^(0|[1-9][0-9]{0,2})$/.test(parts[i]) || Number(parts[i]) > 255) return false
    }
    return true
  }

  function isIPv6(text) {
    if (typeof text !== 'string' || text.indexOf(':') < 0 || !/^[0-9A-Fa-f:.]+$/.test(text)) return false
    try {
      // The URL parser knows every compressed and mixed form; it only
      // rewrites the text, so anything it accepts is an address.
      new URL('http://[' + text + ']/')
      return true
    } catch (e) {
      return false
    }
  }

  // `url` with its host replaced by the address `ip` (IPv6 in brackets),
  // keeping scheme, port, path, query and fragment; null when `ip` is not an
  // IP address or `url` does not parse. The address is checked, never
  // spliced in as text, so a host name or markup cannot slip through.
  function replaceIp(url, ip) {
    if (!isIPv4(ip) && !isIPv6(ip)) return null
    var parsed
    try {
      parsed = new URL(url, root.location ? root.location.href : undefined)
    } catch (e) {
      return null
    }
    parsed.hostname = isIPv6(ip) ? '[' + ip + ']' : ip
    return parsed.toString()
  }

  // --- platform detection ----------------------------------------------------

  // "windows", "macos", "ios", "android", "linux", "chromeos" or "other",
  // from a user-agent text (the browser's own by default).
  function detectPlatform(userAgent) {
    var nav = root.navigator || {}
    var ua = String(userAgent === undefined ? nav.userAgent || '' : userAgent)
    if (/Windows/i.test(ua)) return 'windows'
    if (/iPhone|iPad|iPod/i.test(ua)) return 'ios'
    // iPadOS presents itself as a Mac; only a touch screen tells them apart.
    if (/Macintosh|Mac OS X/i.test(ua)) {
      return userAgent === undefined && nav.maxTouchPoints > 1 ? 'ios' : 'macos'
    }
    if (/Android/i.test(ua)) return 'android'
    if (/CrOS/i.test(ua)) return 'chromeos'
    if (/Linux|X11/i.test(ua)) return 'linux'
    return 'other'
  }

  function isMobile(userAgent) {
    var p = detectPlatform(userAgent)
    return p === 'ios' || p === 'android'
  }

  // --- random strings ----------------------------------------------------------

  var ALPHANUMERIC = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'

  // `length` characters drawn uniformly from `alphabet` (letters and digits
  // by default) with the browser's cryptographic generator. Bytes that would
  // favour the first characters of the alphabet are drawn again.
  function randomString(length, alphabet) {
    alphabet = alphabet || ALPHANUMERIC
    if (!(length >= 0) || Math.floor(length) !== length) throw new RangeError('length must be a whole number')
    if (alphabet.length < 1 || alphabet.length > 256) throw new RangeError('alphabet must have 1 to 256 characters')
    var cryptoObj = root.crypto
    if (!cryptoObj || typeof cryptoObj.getRandomValues !== 'function') {
      throw new Error('no cryptographic random generator')
    }
    var limit = 256 - (256 % alphabet.length)
    var out = ''
    var bytes = new Uint8Array(Math.max(16, length))
    while (out.length < length) {
      cryptoObj.getRandomValues(bytes)
      for (var i = 0; i < bytes.length && out.length < length; i++) {
        if (bytes[i] < limit) out += alphabet.charAt(bytes[i] % alphabet.length)
      }
    }
    return out
  }

  // --- throttle and debounce -------------------------------------------------

  // Calls fn at most once per `wait` ms: the first call at once, and the
  // last call of a burst at the end of its window with its own arguments.
  function throttle(fn, wait) {
    var last = -Infinity
    var timer = null
    var pending = null
    function run() {
      last = Date.now()
      timer = null
      var args = pending
      pending = null
      fn.apply(args.self, args.args)
    }
    function throttled() {
      pending = { self: this, args: arguments }
      var left = wait - (Date.now() - last)
      if (left <= 0 && timer === null) {
        run()
      } else if (timer === null) {
        timer = setTimeout(run, Math.max(left, 0))
      }
    }
    throttled.cancel = function () {
      if (timer !== null) clearTimeout(timer)
      timer = null
      pending = null
    }
    return throttled
  }

  // Calls fn once `wait` ms have passed without another call, with the
  // arguments of the last call.
  function debounce(fn, wait) {
    var timer = null
    function debounced() {
      var self = this
      var args = arguments
      if (timer !== null) clearTimeout(timer)
      timer = setTimeout(function () {
        timer = null
        fn.apply(self, args)
      }, wait)
    }
    debounced.cancel = function () {
      if (timer !== null) clearTimeout(timer)
      timer = null
    }
    return debounced
  }

  // --- JSON and number tests -------------------------------------------------

  // True when `text` is a JSON text of an object or an array (a bare number
  // or string is not what a caller of this expects).
  function isJson(text) {
    if (typeof text !== 'string') return false
    try {
      var v = JSON.parse(text)
      return v !== null && typeof v === 'object'
    } catch (e) {
      return false
    }
  }

  function isFiniteNumber(value) {
    return typeof value === 'number' && isFinite(value)
  }

  // A finite number, or a text that is exactly one (decimal, optional sign,
  // fraction and exponent; no blanks, no hex, no empty text).
  function isNumeric(value) {
    if (isFiniteNumber(value)) return true
    return typeof value === 'string' && /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(value) && isFinite(Number(value))
  }

  // --- relative time ---------------------------------------------------------

  // "5 minutes ago", "in 2 days", "now" in `locale` (the document's language
  // by default), for a date against `now` (the current time by default).
  function relativeTime(date, now, locale) {
    var diff = timeBetween(now === undefined ? Date.now() : now, date)
    if (isNaN(diff)) return ''
    var doc = root.document
    locale = locale || (doc && doc.documentElement && doc.documentElement.lang) || 'en'
    var seconds = Math.round(diff / 1000)
    var abs = Math.abs(seconds)
    var steps = [
      ['year', 31536000],
      ['month', 2592000],
      ['week', 604800],
      ['day', 86400],
      ['hour', 3600],
      ['minute', 60],
      ['second', 1],
    ]
    var Rtf = root.Intl && root.Intl.RelativeTimeFormat
    for (var i = 0; i < steps.length; i++) {
      if (abs >= steps[i][1] || steps[i][0] === 'second') {
        var n = Math.trunc(seconds / steps[i][1])
        if (Rtf) return new Rtf(locale, { numeric: 'auto' }).format(n, steps[i][0])
        var unit = steps[i][0] + (Math.abs(n) === 1 ? '' : 's')
        if (n === 0) return 'now'
        return n < 0 ? -n + ' ' + unit + ' ago' : 'in ' + n + ' ' + unit
      }
    }
    return ''
  }

  // --- WebSocket close codes -----------------------------------------------

  var CLOSE_TEXTS = {
    1000: 'Normal closure',
    1001: 'The server is going away or the page was left',
    1002: 'Protocol error',
    1003: 'Unsupported data',
    1005: 'No status code was given',
    1006: 'The connection was lost',
    1007: 'Invalid message data',
    1008: 'Policy violation',
    1009: 'The message was too large',
    1010: 'A required extension is missing',
    1011: 'Internal server error',
    1012: 'The service is restarting',
    1013: 'Try again later',
    1014: 'Bad gateway',
    1015: 'TLS handshake failed',
  }

  // A readable text of a WebSocket close code (a number or a CloseEvent).
  function webSocketErrorText(codeOrEvent) {
    var code = codeOrEvent && typeof codeOrEvent === 'object' ? codeOrEvent.code : codeOrEvent
    if (Object.prototype.hasOwnProperty.call(CLOSE_TEXTS, code)) return CLOSE_TEXTS[code]
    if (code >= 3000 && code <= 4999) return 'Closed by the application (code ' + code + ')'
    return 'Unknown close code ' + code
  }

  // --- prefix length and netmask ---------------------------------------------

  // "255.255.255.0" of 24; null unless 0..32 as a whole number.
  function prefixToNetmask(prefix) {
    var n = typeof prefix === 'string' && /^\d{1,2}$/.test(prefix) ? Number(prefix) : prefix
    if (typeof n !== 'number' || Math.floor(n) !== n || n < 0 || n > 32) return null
    var mask = n === 0 ? 0 : (0xffffffff << (32 - n)) >>> 0
    return [mask >>> 24, (mask >>> 16) & 255, (mask >>> 8) & 255, mask & 255].join('.')
  }

  // 24 of "255.255.255.0"; null for a text that is no address or a mask
  // whose ones are not contiguous (255.0.255.0).
  function netmaskToPrefix(netmask) {
    if (!isIPv4(netmask)) return null
    var parts = netmask.split('.')
    var mask = ((Number(parts[0]) << 24) | (Number(parts[1]) << 16) | (Number(parts[2]) << 8) | Number(parts[3])) >>> 0
    var inverted = ~mask >>> 0
    // The zero bits of a valid mask are one run at the bottom: its
    // complement plus one is a power of two.
    if ((inverted & (inverted + 1)) !== 0) return null
    var prefix = 0
    while (prefix < 32 && mask & (0x80000000 >>> prefix)) prefix++
    return prefix
  }

  root.ZkFunctions = Object.freeze({
    addTime: addTime,
    timeBetween: timeBetween,
    formatDuration: formatDuration,
    detectLanguage: detectLanguage,
    copyText: copyText,
    isIPv4: isIPv4,
    isIPv6: isIPv6,
    replaceIp: replaceIp,
    detectPlatform: detectPlatform,
    isMobile: isMobile,
    randomString: randomString,
    throttle: throttle,
    debounce: debounce,
    isJson: isJson,
    isFiniteNumber: isFiniteNumber,
    isNumeric: isNumeric,
    relativeTime: relativeTime,
    webSocketErrorText: webSocketErrorText,
    prefixToNetmask: prefixToNetmask,
    netmaskToPrefix: netmaskToPrefix,
  })
})(typeof window !== 'undefined' ? window : this)
