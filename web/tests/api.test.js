import { afterEach, describe, expect, it, vi } from 'vitest'
import { displayError, MAX_REPLY_BYTES } from '../src/api/client.js'
import { fakeApi, networkError, page, timeoutError } from './apiFake.js'

const TOKEN = 'T'.repeat(32)
const LOCAL = 'L'.repeat(32)
const REMOTE = 'R'.repeat(32)
const BOTH_COOKIES = `other=1; x-local-csrf-token=${LOCAL}; x-csrf-token=${REMOTE}`

afterEach(() => {
  vi.useRealTimers()
})

describe('CSRF header', () => {
  // before: calls made first (their replies set or drop the token); call: the
  // call checked; header: the X-CSRF-Token it carries (undefined: none).
  const configReply = { url: '/auth/config', reply: { data: { csrfToken: TOKEN } } }
  it.each([
    ['a session reply token wins over the cookies', 'https://d:8443/', BOTH_COOKIES, [configReply], ['post', '/command'], TOKEN],
    ['every session endpoint brings its token', 'https://d/', '', [{ url: '/auth/me', reply: { data: { csrfToken: TOKEN } } }], ['put', '/x'], TOKEN],
    ['the login reply brings its token', 'https://d/', '', [{ method: 'post', url: '/auth/login', reply: { data: { csrfToken: TOKEN } } }], ['patch', '/x'], TOKEN],
    ['plain http on localhost takes the local cookie', 'http://localhost:8090/', BOTH_COOKIES, [], ['post', '/command'], LOCAL],
    ['plain http on 127.0.0.1 takes the local cookie', 'http://127.0.0.1:8090/', BOTH_COOKIES, [], ['delete', '/x'], LOCAL],
    ['plain http on [::1] takes the local cookie', 'http://[::1]:8090/', BOTH_COOKIES, [], ['put', '/x'], LOCAL],
    ['https on localhost takes the other cookie', 'https://localhost:8443/', BOTH_COOKIES, [], ['post', '/x'], REMOTE],
    ['plain http elsewhere takes the other cookie', 'http://192.0.2.7:8090/', BOTH_COOKIES, [], ['post', '/x'], REMOTE],
    ['a GET carries none', 'https://d/', BOTH_COOKIES, [configReply], ['get', '/device'], undefined],
    ['nothing to send sends nothing', 'https://d/', 'other=1', [], ['post', '/x'], undefined],
    ['the logout reply forgets the token', 'https://d/', BOTH_COOKIES, [configReply, { url: '/auth/logout', reply: { status: 204 } }], ['post', '/x'], REMOTE],
    ['the logout-all reply forgets the token', 'https://d/', '', [configReply, { url: '/auth/logout-all', reply: { status: 204 } }], ['post', '/x'], undefined],
    ['a session reply without a token keeps the last one', 'https://d/', '', [configReply, { url: '/auth/me', reply: { data: { authenticated: true } } }], ['post', '/x'], TOKEN],
    ['a token in another reply is not taken', 'https://d/', BOTH_COOKIES, [{ url: '/device', reply: { data: { csrfToken: TOKEN } } }], ['post', '/x'], REMOTE],
    ['another origin gets no token', 'https://d/', BOTH_COOKIES, [configReply], ['post', 'https://elsewhere.example/x'], undefined],
  ])('%s', async (_what, url, cookies, before, [method, target], header) => {
    const { client, calls } = fakeApi(
      (config) => before.find((b) => b.url === config.url)?.reply ?? { status: 200, data: '' },
      { location: page(url), cookies },
    )
    for (const b of before) await client.api.request({ method: b.method ?? 'get', url: b.url })
    await client.api.request({ method, url: target })
    expect(calls.at(-1).headers['x-csrf-token']).toBe(header)
  })

  it("keeps the call's own header, whatever its letter case", async () => {
    const { client, calls } = fakeApi(() => ({ status: 200 }), { cookies: BOTH_COOKIES })
    client.setCsrfToken(TOKEN)
    await client.post('/x', {}, { headers: { 'x-csrf-token': 'own-token' } })
    await client.post('/x', {}, { headers: { 'X-CSRF-Token': 'own-token' } })
    expect(calls.map((c) => c.headers['x-csrf-token'])).toEqual(['own-token', 'own-token'])
  })
})

describe('network retries', () => {
  function failingApi(failures = Infinity) {
    return fakeApi((config, index) => {
      if (index < failures) throw networkError(config)
      return { status: 200, data: { ok: true } }
    })
  }

  it('retries 800 ms and then 1600 ms later, then gives up', async () => {
    vi.useFakeTimers()
    const { client, calls } = failingApi()
    const start = Date.now()
    const outcome = client.get('/device').catch((e) => e)
    await vi.advanceTimersByTimeAsync(799)
    expect(calls).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(calls).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1599)
    expect(calls).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    const error = await outcome
    expect(calls.map((c) => c.at - start)).toEqual([0, 800, 2400])
    expect(displayError(error).code).toBe('ERR_NETWORK')
    await vi.advanceTimersByTimeAsync(60000)
    expect(calls).toHaveLength(3)
  })

  it('answers with the retried reply', async () => {
    vi.useFakeTimers()
    const { client, calls } = failingApi(2)
    const reply = client.get('/device')
    await vi.advanceTimersByTimeAsync(2400)
    expect(await reply).toEqual({ ok: true })
    expect(calls).toHaveLength(3)
  })

  it.each([
    ['get', '/device', {}, 3],
    ['get', '/device', { noRetry: true }, 1],
    ['put', '/access-control/policies', {}, 3],
    ['post', '/preferences', {}, 3],
    ['post', '/runtime-mode', {}, 3],
    ['post', '/disconnect-all', {}, 3],
    ['post', '/command', {}, 1],
    ['post', '/register', {}, 1],
    ['post', '/update', {}, 1],
    ['put', '/access-control/users/u1', {}, 1],
    ['patch', '/access-control/users/u1', {}, 1],
    ['delete', '/access-control/sessions/s1', {}, 1],
    ['post', '/access-control/users', {}, 1],
    ['post', '/task-manager/kill', {}, 1],
    ['get', '/auth/me', {}, 1],
    ['get', '/auth/config', {}, 1],
    ['post', '/auth/login', {}, 1],
    ['post', '/auth/refresh', {}, 1],
  ])('%s %s %j is sent %i time(s)', async (method, url, extra, sends) => {
    vi.useFakeTimers()
    const { client, calls } = failingApi()
    const outcome = client.api.request({ method, url, ...extra }).catch((e) => e)
    await vi.advanceTimersByTimeAsync(10000)
    await outcome
    expect(calls).toHaveLength(sends)
  })

  it.each([
    ['a 500', (config) => ({ status: 500, data: 'Error' })],
    ['a 502', () => ({ status: 502, data: '' })],
    ['a 503', () => ({ status: 503, data: { code: 'ERR_ACCESS_CONTROL_UNAVAILABLE', message: 'x' } })],
    ['a 404', () => ({ status: 404, data: 'message.\n' })],
    ['a time-out', (config) => Promise.reject(timeoutError(config))],
  ])('%s is never retried', async (_what, answer) => {
    vi.useFakeTimers()
    const { client, calls } = fakeApi(answer)
    const outcome = client.get('/device').catch((e) => e)
    await vi.advanceTimersByTimeAsync(10000)
    await outcome
    expect(calls).toHaveLength(1)
  })
})

describe('401 and the shared refresh', () => {
  it('twenty concurrent 401s make one refresh and one repeat each', async () => {
    let refused = 0
    let releaseRefresh
    const refreshHeld = new Promise((resolve) => {
      releaseRefresh = resolve
    })
    const { client, calls } = fakeApi(async (config) => {
      if (config.url === '/auth/refresh') {
        await refreshHeld
        return { data: { csrfToken: TOKEN } }
      }
      const n = Number(config.url.split('/').at(-1))
      const repeat = calls.filter((c) => c.url === config.url).length > 1
      if (!repeat) {
        refused += 1
        if (refused === 20) releaseRefresh()
        return { status: 401, data: { code: 'ERR_UNAUTHORIZED', message: 'Authentication required' } }
      }
      return { data: { n } }
    })
    const replies = await Promise.all(Array.from({ length: 20 }, (_, n) => client.post(`/item/${n}`, {})))
    expect(replies).toEqual(Array.from({ length: 20 }, (_, n) => ({ n })))
    expect(calls.filter((c) => c.url === '/auth/refresh')).toHaveLength(1)
    for (let n = 0; n < 20; n += 1) expect(calls.filter((c) => c.url === `/item/${n}`)).toHaveLength(2)
    // The repeats carry the same body and the token the refresh brought.
    expect(calls.filter((c) => c.url.startsWith('/item/')).every((c) => c.data === '{}')).toBe(true)
    expect(calls.filter((c) => c.url.startsWith('/item/')).slice(20).every((c) => c.headers['x-csrf-token'] === TOKEN)).toBe(true)
  })

  it('a repeat refused again is not refreshed again', async () => {
    const { client, calls, events } = fakeApi((config) =>
      config.url === '/auth/refresh' ? { data: {} } : { status: 401, data: { code: 'ERR_UNAUTHORIZED', message: 'no' } },
    )
    const error = await client.get('/device').catch((e) => e)
    expect(error.response.status).toBe(401)
    expect(calls.map((c) => c.url)).toEqual(['/device', '/auth/refresh', '/device'])
    expect(events).toEqual([])
  })

  it('a failed refresh raises the expiry event exactly once', async () => {
    let releaseRefresh
    const refreshHeld = new Promise((resolve) => {
      releaseRefresh = resolve
    })
    let refused = 0
    const { client, calls, events } = fakeApi(async (config) => {
      if (config.url === '/auth/refresh') {
        await refreshHeld
        return { status: 401, data: { code: 'ERR_UNAUTHORIZED', message: 'Session expired' } }
      }
      refused += 1
      if (refused === 20) releaseRefresh()
      return { status: 401, data: { code: 'ERR_UNAUTHORIZED', message: 'Authentication required' } }
    })
    const outcomes = await Promise.all(Array.from({ length: 20 }, (_, n) => client.get(`/item/${n}`).catch((e) => e)))
    expect(outcomes.every((e) => e.response?.status === 401)).toBe(true)
    expect(calls.filter((c) => c.url === '/auth/refresh')).toHaveLength(1)
    expect(calls.filter((c) => c.url.startsWith('/item/'))).toHaveLength(20)
    expect(events).toEqual(['zk-runtime-auth-expired'])
  })

  it('session endpoints are never refreshed', async () => {
    const { client, calls } = fakeApi(() => ({ status: 401, data: { code: 'ERR_UNAUTHORIZED', message: 'x' } }))
    for (const url of ['/auth/me', '/auth/verify-token', '/auth/refresh', '/auth/change-password']) {
      await client.api.request({ method: url === '/auth/change-password' ? 'post' : 'get', url }).catch(() => {})
    }
    expect(calls.map((c) => c.url)).toEqual(['/auth/me', '/auth/verify-token', '/auth/refresh', '/auth/change-password'])
  })

  it('a 403 for a required password change raises its event', async () => {
    const { client, events } = fakeApi((config) =>
      config.url === '/a'
        ? { status: 403, data: { code: 'ERR_PASSWORD_CHANGE_REQUIRED', message: 'Replace the default administrator password before using this account' } }
        : { status: 403, data: { code: 'ERR_PERMISSION_DENIED', message: 'Permission denied' } },
    )
    await client.get('/a').catch(() => {})
    await client.get('/b').catch(() => {})
    expect(events).toEqual(['zk-runtime-password-change-required'])
  })
})

describe('reply limits', () => {
  it.each([
    ['a non-JSON success reply', { status: 200, data: '<html>proxy</html>' }],
    ['a declared size over 50 MiB', { status: 200, data: '{}', headers: { 'content-length': String(MAX_REPLY_BYTES + 1) } }],
    ['a body over 50 MiB', { status: 200, data: `"${'a'.repeat(MAX_REPLY_BYTES)}"` }],
    ['an error body over 50 MiB', { status: 400, data: 'b'.repeat(MAX_REPLY_BYTES + 1) }],
  ])('%s reads "Request failed"', async (_what, reply) => {
    const { client } = fakeApi(() => reply)
    const error = await client.get('/device').catch((e) => e)
    expect(error).toBeInstanceOf(Error)
    expect(displayError(error)).toEqual({ code: 'ERR_RUNTIME_REQUEST_FAILED', message: 'Request failed' })
  })

  it('empty replies are null, JSON is parsed, plain-text errors stay text', async () => {
    const { client } = fakeApi((config) =>
      ({
        '/empty': { status: 200, data: '' },
        '/json': { status: 200, data: '{"a":1}\n' },
        '/text': { status: 404, data: 'message.\n' },
      })[config.url],
    )
    expect(await client.post('/empty', {})).toBeNull()
    expect(await client.get('/json')).toEqual({ a: 1 })
    const error = await client.get('/text').catch((e) => e)
    expect(displayError(error)).toEqual({ code: 'ERR_RUNTIME_REQUEST_FAILED', message: 'message.' })
  })
})

describe('displayError', () => {
  function httpError(status, data, url = '/device') {
    return { isAxiosError: true, code: 'ERR_BAD_REQUEST', config: { url }, response: { status, data } }
  }
  const failed = { code: 'ERR_RUNTIME_REQUEST_FAILED', message: 'Request failed' }
  const long = 'x'.repeat(301)
  it.each([
    ['a 4xx error body as sent', httpError(403, { code: 'ERR_PERMISSION_DENIED', message: 'Permission denied' }), { code: 'ERR_PERMISSION_DENIED', message: 'Permission denied' }],
    ['a RequestError text', httpError(400, { statusCode: 400, message: 'Invalid port' }), { code: 'ERR_RUNTIME_REQUEST_FAILED', message: 'Invalid port' }],
    ['300 characters', httpError(400, { code: 'ERR_X', message: 'y'.repeat(300) }), { code: 'ERR_X', message: 'y'.repeat(300) }],
    ['a 500 error body', httpError(500, { code: 'ERR_SESSION_CREATE', message: 'Unable to create session' }), failed],
    ['a 500 plain text', httpError(500, 'Error rebooting system\n'), failed],
    ['a 501', httpError(501, 'Not implemented'), failed],
    ['a 503 of a route', httpError(503, { code: 'ERR_ACCESS_CONTROL_UNAVAILABLE', message: 'Local access control is unavailable' }), failed],
    ['the 503 of /auth/config', httpError(503, { code: 'ERR_ACCESS_CONTROL_UNAVAILABLE', message: 'Local access control is unavailable' }, '/auth/config'), { code: 'ERR_ACCESS_CONTROL_UNAVAILABLE', message: 'Local access control is unavailable' }],
    ...['ERR_VPN_DRIVER_PAYLOAD', 'ERR_VPN_DRIVER_IDENTITY', 'ERR_VPN_DRIVER_ELEVATION', 'ERR_VPN_DRIVER_UNSUPPORTED', 'ERR_VPN_DRIVER_FAILED', 'ERR_PASSWORD_SHADOW_SYNC'].map(
      (code) => [`the 500 code ${code}`, httpError(500, { code, message: 'Sign in again' }), { code, message: 'Sign in again' }],
    ),
    ['a shown 500 code with an internal text', httpError(500, { code: 'ERR_VPN_DRIVER_FAILED', message: 'exec: "tap" not found' }), { code: 'ERR_VPN_DRIVER_FAILED', message: 'Request failed' }],
    ['over 300 characters', httpError(400, { code: 'ERR_X', message: long }), failed],
    ['markup', httpError(400, { code: 'ERR_X', message: '<b>bold</b> text' }), failed],
    ['a document', httpError(404, '<!DOCTYPE html><html></html>'), failed],
    ['escaped markup', httpError(400, { message: 'a &lt;script&gt;' }), failed],
    ['a JavaScript stack', httpError(400, { message: 'failed\n    at run (main.js:10:3)' }), failed],
    ['a Python traceback', httpError(400, { message: 'Traceback (most recent call last): oops' }), failed],
    ['a goroutine dump', httpError(400, { message: 'goroutine 7 [running]' }), failed],
    ['a source position', httpError(400, { message: 'failed in handler.go:120' }), failed],
    ['TypeError', httpError(400, { message: "TypeError: cannot read 'x'" }), failed],
    ['a Java exception', httpError(400, { message: 'java.lang.NullPointerException' }), failed],
    ['Exception', httpError(400, { message: 'Exception raised' }), failed],
    ['panic', httpError(400, { message: 'panic: runtime error: index out of range' }), failed],
    ['exec:', httpError(400, { message: 'exec: "nmap": executable file not found' }), failed],
    ['fork/exec', httpError(400, { message: 'fork/exec /usr/bin/x: permission denied' }), failed],
    ['spawn', httpError(400, { message: 'spawn ip ENOENT' }), failed],
    ['an absolute path', httpError(400, { message: 'open /var/lib/zk/data failed' }), failed],
    ['a quoted path', httpError(400, { message: 'cannot read "/etc/shadow"' }), failed],
    ['a Windows path', httpError(400, { message: 'cannot read C:\\Users\\x' }), failed],
    ['a database error', httpError(400, { message: 'UNIQUE constraint failed: users.name' }), failed],
    ['an SQL error', httpError(400, { message: 'pq: relation does not exist' }), failed],
    ['a store error', httpError(400, { message: 'MDB_MAP_FULL: Environment mapsize limit reached' }), failed],
    ['a database word', httpError(400, { message: 'database is locked' }), failed],
    ['an address is fine', httpError(400, { message: 'Invalid address https://example.com/a/b' }), { code: 'ERR_RUNTIME_REQUEST_FAILED', message: 'Invalid address https://example.com/a/b' }],
    ['a Java stack', httpError(400, { message: 'failed\n\tat com.example.Main.run(Main.java)' }), failed],
    ['a line starting with at is fine', httpError(400, { code: 'ERR_X', message: 'Choose one group\nat least' }), { code: 'ERR_X', message: 'Choose one group\nat least' }],
    ['a spaced comparison is fine', httpError(400, { code: 'ERR_X', message: 'value < max' }), { code: 'ERR_X', message: 'value < max' }],
    ['a comparison is fine', httpError(400, { code: 'ERR_X', message: 'port must be < 65536' }), { code: 'ERR_X', message: 'port must be < 65536' }],
    ['an unusual code is dropped', httpError(400, { code: '<img>', message: 'Bad value' }), { code: 'ERR_RUNTIME_REQUEST_FAILED', message: 'Bad value' }],
    ['an empty body', httpError(404, null), failed],
    ['a network failure', { isAxiosError: true, code: 'ERR_NETWORK', config: {} }, { code: 'ERR_NETWORK', message: 'The runtime could not be reached' }],
    ['a time-out', { isAxiosError: true, code: 'ECONNABORTED', config: {} }, { code: 'ERR_TIMEOUT', message: 'The runtime did not answer in time' }],
    ['a program error', new TypeError('x is undefined'), failed],
    ['a record of the interface', { code: 'ERR_REGISTRATION', message: 'Registration failed' }, { code: 'ERR_REGISTRATION', message: 'Registration failed' }],
    ['nothing', undefined, failed],
  ])('%s', (_what, error, shown) => {
    expect(displayError(error)).toEqual(shown)
  })

  it("words the client's own messages through the translator", () => {
    const t = (key) => `[${key}]`
    expect(displayError({ isAxiosError: true, code: 'ERR_NETWORK', config: {} }, t)).toEqual({ code: 'ERR_NETWORK', message: '[common.errors.network]' })
  })
})

describe('client rules', () => {
  it('chooses time-outs by call and keeps the caller\'s', async () => {
    const { client, calls } = fakeApi(() => ({ status: 200 }))
    await client.post('/register', {})
    await client.post('/update', {})
    await client.post('/vpn-driver/reinstall', {})
    await client.post('/update', {}, { timeout: 1000 })
    await client.get('/device')
    expect(calls.map((c) => c.timeout)).toEqual([0, 900000, 300000, 1000, 30000])
  })

  it('takes relative addresses from the root', async () => {
    const { client, calls } = fakeApi(() => ({ status: 200 }))
    await client.get('device?x=1')
    expect(calls[0].url).toBe('/device?x=1')
  })

  it('raises the certificates event when a profile change made new ones', async () => {
    const { client, events } = fakeApi((config) => ({ data: { certificatesGenerated: config.data === '{"n":1}' } }))
    await client.post('/network-interfaces', { n: 2 })
    expect(events).toEqual([])
    await client.post('/network-interfaces', { n: 1 })
    client.notifyCertificatesGenerated()
    expect(events).toEqual(['zk-runtime-certificates-generated', 'zk-runtime-certificates-generated'])
  })

  it.each([
    ['https://d.example:8443/general', '/ws', 'wss://d.example:8443/ws'],
    ['http://localhost:8090/', '/terminal', 'ws://localhost:8090/terminal'],
    ['http://[::1]:8090/', 'signaling', 'ws://[::1]:8090/signaling'],
  ])('wsUrl on %s', (url, path, expected) => {
    const { client } = fakeApi(() => ({}), { location: page(url) })
    expect(client.wsUrl(path)).toBe(expected)
  })
})
