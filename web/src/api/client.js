// The API client of the runtime's own origin.
//
// One axios instance carries every call of the interface. Its interceptors
// hold the rules that callers must not have to remember:
// - the CSRF header on state-changing calls (the token of the latest session
//   reply, else the script-readable CSRF cookie of the page's cookie profile);
// - network failures (no reply at all) retried 800 ms and 1600 ms later, only
//   for calls that are safe to repeat;
// - a 401 answered by one shared POST "/auth/refresh" and one repeat of each
//   refused call; a failed refresh raises AUTH_EXPIRED_EVENT once;
// - a 403 "ERR_PASSWORD_CHANGE_REQUIRED" raises PASSWORD_CHANGE_EVENT;
// - replies over 50 MiB, and non-JSON replies where JSON is expected, refused.
// displayError() turns any failure into a {code, message} safe to show.
//
// Browser objects (location, cookies, the window as event target, timers) are
// reached through an environment so that the rules run under node in tests.
import axios from 'axios'

export const AUTH_EXPIRED_EVENT = 'zk-runtime-auth-expired'
export const PASSWORD_CHANGE_EVENT = 'zk-runtime-password-change-required'
export const CERTIFICATES_EVENT = 'zk-runtime-certificates-generated'

// Replies of these carry the CSRF token; they are never retried and a 401 from
// them is final (they are how a session is made or checked).
export const SESSION_ENDPOINTS = Object.freeze([
  '/auth/login',
  '/auth/refresh',
  '/auth/logout',
  '/auth/verify-token',
  '/auth/me',
  '/auth/config',
  '/auth/change-password',
])
// A reply of these ends the session on the server, and with it the token.
const TOKEN_ENDING_ENDPOINTS = Object.freeze(['/auth/logout', '/auth/logout-all'])

export const CSRF_HEADER = 'X-CSRF-Token'
export const LOCAL_CSRF_COOKIE = 'x-local-csrf-token'
export const CSRF_COOKIE = 'x-csrf-token'

export const DEFAULT_TIMEOUT_MS = 30000
export const MAX_REPLY_BYTES = 50 * 1024 * 1024
export const RETRY_DELAYS_MS = Object.freeze([800, 1600])

export const REQUEST_FAILED_CODE = 'ERR_RUNTIME_REQUEST_FAILED'
export const REQUEST_FAILED_MESSAGE = 'Request failed'
// Our own codes for replies refused here (they never reach a page as such:
// displayError shows them as "Request failed").
export const REPLY_TOO_LARGE = 'ERR_REPLY_TOO_LARGE'
export const REPLY_NOT_JSON = 'ERR_REPLY_NOT_JSON'

const STATE_CHANGING = new Set(['post', 'put', 'patch', 'delete'])
const REPEAT_SAFE_METHODS = new Set(['get', 'head', 'options'])
// State-changing calls that set a state rather than start an action, so that
// sending one twice leaves the same result as sending it once.
const REPEAT_SAFE_CALLS = Object.freeze([
  ['put', '/access-control/policies'],
  ['*', '/preferences'],
  ['*', '/runtime-mode'],
  ['*', '/disconnect-all'],
])
// Calls whose own length is not bounded by the usual 30 s. A registration
// waits for the cloud service as long as it takes (the page polls
// "/auth/config" meanwhile); an update downloads and installs a release.
const TIME_OUTS_MS = Object.freeze([
  ['post', '/register', 0],
  ['post', '/update', 15 * 60 * 1000],
  ['post', '/vpn-driver/reinstall', 300 * 1000],
])

const CLIENT_MESSAGES = Object.freeze({
  ERR_NETWORK: ['common.errors.network', 'The runtime could not be reached'],
  ERR_TIMEOUT: ['common.errors.timeout', 'The runtime did not answer in time'],
  ERR_CANCELED: ['common.errors.canceled', 'The request was cancelled'],
})

// Codes of 5xx replies whose own text tells the user what to do.
const SHOWN_SERVER_CODES = new Set([
  'ERR_VPN_DRIVER_PAYLOAD',
  'ERR_VPN_DRIVER_IDENTITY',
  'ERR_VPN_DRIVER_ELEVATION',
  'ERR_VPN_DRIVER_UNSUPPORTED',
  'ERR_VPN_DRIVER_FAILED',
  'ERR_PASSWORD_SHADOW_SYNC',
])
// "/auth/config" answers 503 "ERR_ACCESS_CONTROL_UNAVAILABLE" when access
// control failed closed: the start page shows that sentence, since nothing
// else will work until the runtime is repaired.
const SHOWN_CONFIG_CODE = 'ERR_ACCESS_CONTROL_UNAVAILABLE'
const CONFIG_PATHS = new Set(['/auth/config', '/auth/login'])

const MAX_SHOWN_TEXT = 300
// Texts that are internals rather than messages for a user.
const UNSHOWABLE_TEXT = [
  // markup or escaped markup
  /<[a-zA-Z!?/]/,
  /&(?:[a-zA-Z]{2,8}|#\d{1,7}|#x[0-9a-fA-F]{1,6});/,
  // stack traces
  /^\s*at\s+[^\s(]+\s*\(/m,
  /^\s*at\s+\S+:\d+/m,
  /\bTraceback\b/,
  /\bgoroutine\b/i,
  /\.(?:js|mjs|ts|go|py|java|kt|rb|php|cpp|cc|cxx|c|h|hpp|rs|cs):\d+/,
  /(?:^|\n)\s*#\d+\s+0x[0-9a-f]+/i,
  // program error names and crashes
  /\b[A-Z][a-z]+[A-Za-z]*(?:Error|Exception)\b/,
  /\bException\b/,
  /\bpanic:/i,
  /\bUncaught\b/,
  /\bsegmentation fault\b/i,
  /\bnil pointer\b/i,
  /\bstd::/,
  /\bterminate called\b/i,
  /\bruntime error\b/i,
  // failed process starts
  /\bexec:/,
  /\bfork\/exec\b/,
  /\bspawn/i,
  /\bexit status \d+/,
  /\bE(?:NOENT|ACCES|PERM)\b/,
  // absolute file paths (two segments or more; URLs do not match)
  /(?:^|[\s"'`(=:,[])\/[\w.@+-]+\/[\w.@+/-]*/,
  /(?:^|[\s"'`(=:,[])[A-Za-z]:\\/,
  /(?:^|[\s"'`(=:,[])~\/[\w.@+-]/,
  // database errors
  /\bpq:/,
  /\b(?:sql\w*|sqlstate|sqlite\w*|mysql|postgres\w*|ora-\d{3,}|mdb_\w+|lmdb|bolt(?:db)?|database|deadlock|no such table|duplicate key|constraint failed|syntax error at or near)\b/i,
]

// The server's fixed sentences, each known by its code and its exact text,
// shown in the interface's language (catalogue "common.errors.server.<key>")
// when the caller gives its translation. Any other text (a password rule,
// a store's reason, advice of its own) is shown as the server sent it.
export const TRANSLATED_SERVER_TEXTS = Object.freeze([
  ['ERR_INVALID_CREDENTIALS', 'Invalid username or password', 'invalidCredentials'],
  ['ERR_INVALID_CREDENTIALS', 'Current password is invalid', 'currentPasswordInvalid'],
  ['ERR_LOGIN_RATE_LIMIT', 'Too many login attempts', 'loginRateLimit'],
  ['ERR_UNAUTHORIZED', 'Authentication required', 'authenticationRequired'],
  ['ERR_UNAUTHORIZED', 'Session expired', 'sessionExpired'],
  ['ERR_PERMISSION_DENIED', 'Permission denied', 'permissionDenied'],
  ['ERR_CSRF', 'Invalid request token', 'invalidRequestToken'],
  ['ERR_ACCESS_CONTROL_UNAVAILABLE', 'Local access control is unavailable', 'accessControlUnavailable'],
  ['ERR_USER_NOT_FOUND', 'User not found', 'userNotFound'],
  ['ERR_SESSION_NOT_FOUND', 'Session not found', 'sessionNotFound'],
  ['ERR_AUDIT_EVENT_NOT_FOUND', 'Audit event not found', 'auditEventNotFound'],
  ['ERR_GROUP_IN_USE', 'Unable to change local group', 'groupInUse'],
  ['ERR_GROUP_NOT_FOUND', 'Unable to change local group', 'groupNotFound'],
  ['ERR_GROUP_UPDATE', 'Unable to change local group', 'groupUpdate'],
])
const TRANSLATED_TEXTS = new Map(TRANSLATED_SERVER_TEXTS.map(([code, text, key]) => [`${code}\n${text}`, key]))

const CODE_PATTERN = /^[A-Z][A-Z0-9_]{0,79}$/
const HEADER_TOKEN = /^[\x21-\x7e]{1,512}$/

// Returns the text when it may be shown to a user as sent, else null.
export function showableText(text) {
  if (typeof text !== 'string') return null
  const trimmed = text.trim()
  if (trimmed === '' || trimmed.length > MAX_SHOWN_TEXT) return null
  if (UNSHOWABLE_TEXT.some((pattern) => pattern.test(trimmed))) return null
  return trimmed
}

function requestFailed(code = REQUEST_FAILED_CODE, translate = null) {
  return { code, message: translated(translate, 'common.errors.requestFailed') ?? REQUEST_FAILED_MESSAGE }
}

// The catalogue's text of `key`, or null when there is no translation
// (vue-i18n answers a missing key with the key itself).
function translated(translate, key) {
  if (typeof translate !== 'function') return null
  let text
  try {
    text = translate(key)
  } catch {
    return null
  }
  return typeof text === 'string' && text !== '' && text !== key ? text : null
}

// A server reply's {code, message}, in the interface's language where it
// is one of the server's fixed sentences.
function serverMessage(code, text, translate) {
  const key = code ? TRANSLATED_TEXTS.get(`${code}\n${text}`) : undefined
  const own = key ? translated(translate, `common.errors.server.${key}`) : null
  return { code: code ?? REQUEST_FAILED_CODE, message: own ?? text }
}

function clientMessage(code, translate) {
  const [key, text] = CLIENT_MESSAGES[code]
  return { code, message: typeof translate === 'function' ? translate(key) : text }
}

function bodyCode(body) {
  return body && typeof body === 'object' && typeof body.code === 'string' && CODE_PATTERN.test(body.code)
    ? body.code
    : null
}

function bodyText(body) {
  if (typeof body === 'string') return body
  if (body && typeof body === 'object' && typeof body.message === 'string') return body.message
  return null
}

// What to show for a failed call: {code, message}. Server texts are shown as
// sent only when they read as a message (see UNSHOWABLE_TEXT); everything
// else, and every server fault (status 500 and above) apart from the few
// codes that carry advice, reads "Request failed". `translate` (the i18n t)
// words the client's own network messages in the page's language.
export function displayError(error, translate) {
  if (error == null) return requestFailed(REQUEST_FAILED_CODE, translate)
  if (!axios.isAxiosError(error) && !axios.isCancel(error)) {
    // A {code, message} record made by the interface itself; any thrown
    // program error is an internal.
    if (error instanceof Error) return requestFailed(REQUEST_FAILED_CODE, translate)
    if (typeof error === 'object') {
      const message = showableText(error.message)
      return message ? { code: bodyCode(error) ?? REQUEST_FAILED_CODE, message } : requestFailed(REQUEST_FAILED_CODE, translate)
    }
    return requestFailed(REQUEST_FAILED_CODE, translate)
  }
  if (axios.isCancel(error) || error.code === 'ERR_CANCELED') return clientMessage('ERR_CANCELED', translate)
  if (error.code === REPLY_TOO_LARGE || error.code === REPLY_NOT_JSON) return requestFailed(REQUEST_FAILED_CODE, translate)
  const response = error.response
  if (!response) {
    if (error.code === 'ECONNABORTED' || error.code === 'ETIMEDOUT') return clientMessage('ERR_TIMEOUT', translate)
    if (error.code === 'ERR_NETWORK' || error.code === 'ECONNRESET' || error.code === 'ECONNREFUSED') {
      return clientMessage('ERR_NETWORK', translate)
    }
    return requestFailed(REQUEST_FAILED_CODE, translate)
  }
  const status = Number(response.status) || 0
  const body = response.data
  const code = bodyCode(body)
  const text = showableText(bodyText(body))
  if (status >= 500) {
    if (code && SHOWN_SERVER_CODES.has(code)) return { code, message: text ?? REQUEST_FAILED_MESSAGE }
    const path = describeTarget(error.config ?? {}, null).path
    if (status === 503 && code === SHOWN_CONFIG_CODE && CONFIG_PATHS.has(path) && text) {
      return serverMessage(code, text, translate)
    }
    return requestFailed(REQUEST_FAILED_CODE, translate)
  }
  if (!text) return requestFailed(REQUEST_FAILED_CODE, translate)
  return serverMessage(code, text, translate)
}

function readCookie(cookieText, name) {
  if (typeof cookieText !== 'string') return ''
  for (const part of cookieText.split(';')) {
    const at = part.indexOf('=')
    if (at < 0 || part.slice(0, at).trim() !== name) continue
    const value = part.slice(at + 1).trim()
    try {
      return decodeURIComponent(value)
    } catch {
      return value
    }
  }
  return ''
}

function usableToken(token) {
  return typeof token === 'string' && HEADER_TOKEN.test(token) ? token : null
}

function isLocalPlainHttp(location) {
  if (!location || location.protocol !== 'http:') return false
  const host = String(location.hostname ?? '').toLowerCase()
  return host === 'localhost' || host === '127.0.0.1' || host === '[::1]' || host === '::1'
}

function originOf(location) {
  if (!location) return null
  if (location.origin) return location.origin
  return location.protocol && location.host ? `${location.protocol}//${location.host}` : null
}

// The path a call goes to, and whether it stays on the page's origin.
// Relative addresses are taken from the root: every endpoint lives there.
function describeTarget(config, location) {
  const url = String(config.url ?? '')
  if (/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(url) || url.startsWith('//')) {
    try {
      const parsed = new URL(url, originOf(location) ?? undefined)
      return { path: parsed.pathname, sameOrigin: parsed.origin === originOf(location) }
    } catch {
      return { path: '', sameOrigin: false }
    }
  }
  let path = url.split(/[?#]/, 1)[0]
  if (!path.startsWith('/')) path = `/${path}`
  return { path, sameOrigin: true }
}

function matchesCall(rules, method, path) {
  return rules.find(([m, p]) => (m === '*' || m === method) && p === path)
}

export function isSessionEndpoint(path) {
  return SESSION_ENDPOINTS.includes(path)
}

// Whether a network failure of this call may be sent again.
export function mayRetry(method, path, noRetry = false) {
  if (noRetry || isSessionEndpoint(path)) return false
  const m = String(method ?? 'get').toLowerCase()
  if (REPEAT_SAFE_METHODS.has(m)) return true
  return Boolean(matchesCall(REPEAT_SAFE_CALLS, m, path))
}

function isNetworkFailure(error) {
  if (error.response || axios.isCancel(error)) return false
  // A time-out has already waited the time its caller chose.
  return error.code === 'ERR_NETWORK' || error.code === 'ECONNRESET' || error.code === 'ECONNREFUSED'
}

function utf8LengthOver(text, limit) {
  if (text.length > limit) return true
  if (text.length * 3 <= limit) return false
  let bytes = 0
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i)
    if (unit < 0x80) bytes += 1
    else if (unit < 0x800) bytes += 2
    else if (unit >= 0xd800 && unit < 0xdc00) {
      bytes += 4
      i += 1
    } else bytes += 3
    if (bytes > limit) return true
  }
  return false
}

function replyTooLarge(data, headers) {
  const declared = Number(headers?.get?.('content-length'))
  if (Number.isFinite(declared) && declared > MAX_REPLY_BYTES) return true
  if (typeof data === 'string') return utf8LengthOver(data, MAX_REPLY_BYTES)
  if (data && typeof data.byteLength === 'number') return data.byteLength > MAX_REPLY_BYTES
  if (data && typeof data.size === 'number' && typeof data.slice === 'function') return data.size > MAX_REPLY_BYTES
  return false
}

// The response transform: JSON parsed from the text, refused when it is too
// large or when a successful reply that should be JSON is not. Error replies
// may be plain text (the message and a newline); they stay text.
function transformReply(data, headers, status) {
  const config = this
  const response = config.response ?? null
  if (replyTooLarge(data, headers)) {
    throw new axios.AxiosError('reply larger than 50 MiB', REPLY_TOO_LARGE, config, null, response)
  }
  const wantsJson = (config.responseType ?? 'json') === 'json'
  if (!wantsJson || typeof data !== 'string') return data
  if (data.trim() === '') return null
  try {
    return JSON.parse(data)
  } catch {
    if (status >= 200 && status < 300) {
      throw new axios.AxiosError('reply is not JSON', REPLY_NOT_JSON, config, null, response)
    }
    return data
  }
}

function makeEvent(name, detail) {
  if (typeof CustomEvent === 'function') return new CustomEvent(name, { detail })
  return new Event(name)
}

function browserEnvironment() {
  return {
    location: () => globalThis.location ?? null,
    cookies: () => {
      try {
        return globalThis.document?.cookie ?? ''
      } catch {
        return ''
      }
    },
    events: () => globalThis.window ?? null,
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  }
}

// Builds one client. The interface uses the one below; tests make their own
// with a fake environment and an axios `adapter`.
export function createApiClient(overrides = {}) {
  const env = { ...browserEnvironment(), ...overrides }
  const state = {
    csrfToken: null,
    refreshing: null,
    // Counts finished refreshes, so that a 401 of a call sent before the
    // last refresh is not answered by another one.
    refreshGeneration: 0,
    lastRefreshOk: false,
  }

  const api = axios.create({
    timeout: DEFAULT_TIMEOUT_MS,
    withCredentials: true,
    withXSRFToken: false,
    xsrfCookieName: '',
    maxContentLength: MAX_REPLY_BYTES,
    maxBodyLength: MAX_REPLY_BYTES,
    responseType: 'json',
    transformResponse: [transformReply],
    headers: { Accept: 'application/json' },
  })

  function dispatch(name, detail) {
    try {
      env.events()?.dispatchEvent?.(makeEvent(name, detail))
    } catch {
      // No window to tell (tests, workers): nothing listens either.
    }
  }

  function setCsrfToken(token) {
    state.csrfToken = usableToken(token)
  }

  function forgetCsrfToken() {
    state.csrfToken = null
  }

  function currentCsrfToken() {
    return state.csrfToken
  }

  function chooseCsrfToken() {
    if (state.csrfToken) return state.csrfToken
    const cookies = env.cookies()
    const name = isLocalPlainHttp(env.location()) ? LOCAL_CSRF_COOKIE : CSRF_COOKIE
    return usableToken(readCookie(cookies, name))
  }

  function notifyCertificatesGenerated() {
    dispatch(CERTIFICATES_EVENT)
  }

  function wsUrl(path) {
    const location = env.location()
    const scheme = location?.protocol === 'https:' ? 'wss:' : 'ws:'
    const suffix = String(path ?? '').startsWith('/') ? path : `/${path ?? ''}`
    return `${scheme}//${location?.host ?? ''}${suffix}`
  }

  function refreshOnce() {
    if (!state.refreshing) {
      state.refreshing = api
        .post('/auth/refresh', null)
        .then(
          () => true,
          () => {
            dispatch(AUTH_EXPIRED_EVENT)
            return false
          },
        )
        .then((ok) => {
          state.lastRefreshOk = ok
          state.refreshGeneration += 1
          state.refreshing = null
          return ok
        })
    }
    return state.refreshing
  }

  api.interceptors.request.use((config) => {
    const meta = { attempt: 0, repeated: false, csrfAdded: false, ...(config.lumora ?? {}) }
    const method = config.method ?? 'get'
    const target = describeTarget(config, env.location())
    if (target.sameOrigin && !/^[a-zA-Z][a-zA-Z0-9+.-]*:|^\/\//.test(String(config.url ?? ''))) {
      config.url = `/${String(config.url ?? '').replace(/^\/+/, '')}`
    }
    if (!meta.timeoutChosen && config.timeout === DEFAULT_TIMEOUT_MS) {
      const rule = matchesCall(TIME_OUTS_MS, method, target.path)
      if (rule) config.timeout = rule[2]
    }
    meta.retry = mayRetry(method, target.path, config.noRetry === true)
    meta.generation = state.refreshGeneration
    if (STATE_CHANGING.has(method) && target.sameOrigin) {
      // The caller's own header wins; ours is renewed on every send, since a
      // refresh between two sends may have brought a new token.
      if (meta.csrfAdded || !config.headers.has(CSRF_HEADER)) {
        const token = chooseCsrfToken()
        if (token) {
          config.headers.set(CSRF_HEADER, token)
          meta.csrfAdded = true
        } else if (meta.csrfAdded) {
          config.headers.delete(CSRF_HEADER)
        }
      }
    }
    config.lumora = meta
    return config
  })

  function noteReply(config, data) {
    const target = describeTarget(config, env.location())
    if (!target.sameOrigin) return target
    if (TOKEN_ENDING_ENDPOINTS.includes(target.path)) forgetCsrfToken()
    else if (isSessionEndpoint(target.path) && data && typeof data === 'object' && usableToken(data.csrfToken)) {
      state.csrfToken = data.csrfToken
    }
    return target
  }

  api.interceptors.response.use(
    (response) => {
      const target = noteReply(response.config ?? {}, response.data)
      if (
        target.sameOrigin &&
        target.path === '/network-interfaces' &&
        response.config?.method === 'post' &&
        response.data?.certificatesGenerated === true
      ) {
        notifyCertificatesGenerated()
      }
      return response
    },
    async (error) => {
      const config = error?.config
      if (!config || axios.isCancel(error)) throw error
      const meta = config.lumora ?? {}
      const response = error.response
      if (response) {
        const target = noteReply(config, response.data)
        if (response.status === 401 && target.sameOrigin && !isSessionEndpoint(target.path) && !meta.repeated) {
          let ok
          if (meta.generation !== state.refreshGeneration && !state.refreshing) {
            // Sent before the last refresh ended: that refresh already
            // answered for it.
            ok = state.lastRefreshOk
          } else {
            ok = await refreshOnce()
          }
          if (!ok) throw error
          config.lumora = { ...meta, repeated: true }
          return api.request(config)
        }
        if (response.status === 403 && bodyCode(response.data) === 'ERR_PASSWORD_CHANGE_REQUIRED') {
          dispatch(PASSWORD_CHANGE_EVENT, { message: showableText(bodyText(response.data)) })
        }
        throw error
      }
      if (meta.retry && isNetworkFailure(error) && (meta.attempt ?? 0) < RETRY_DELAYS_MS.length) {
        const attempt = meta.attempt ?? 0
        await env.sleep(RETRY_DELAYS_MS[attempt])
        config.lumora = { ...meta, attempt: attempt + 1 }
        return api.request(config)
      }
      throw error
    },
  )

  async function send(method, url, data, config = {}) {
    const { raw, ...rest } = config ?? {}
    const request = { ...rest, method, url }
    if (data !== undefined) request.data = data
    if (Object.prototype.hasOwnProperty.call(rest, 'timeout')) {
      request.lumora = { ...(rest.lumora ?? {}), timeoutChosen: true }
    }
    const response = await api.request(request)
    return raw ? response : response.data
  }

  return {
    api,
    get: (url, config) => send('get', url, undefined, config),
    post: (url, data, config) => send('post', url, data, config),
    put: (url, data, config) => send('put', url, data, config),
    patch: (url, data, config) => send('patch', url, data, config),
    del: (url, config) => send('delete', url, config?.data, config),
    displayError,
    wsUrl,
    setCsrfToken,
    forgetCsrfToken,
    currentCsrfToken,
    notifyCertificatesGenerated,
  }
}

const client = createApiClient()

export const api = client.api
export const get = client.get
export const post = client.post
export const put = client.put
export const patch = client.patch
export const del = client.del
export const wsUrl = client.wsUrl
export const setCsrfToken = client.setCsrfToken
export const forgetCsrfToken = client.forgetCsrfToken
export const currentCsrfToken = client.currentCsrfToken
export const notifyCertificatesGenerated = client.notifyCertificatesGenerated
