import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { decide } from '../src/router/guard.js'
import { guardState } from '../src/router/index.js'
import { pageByName } from '../src/router/routes.js'
import {
  RETRY_AFTER_FAILURE_MS,
  setSessionTimers,
  setSessionTransport,
  useSessionStore,
} from '../src/stores/session.js'

function httpError(status, data = {}) {
  return Object.assign(new Error(`status ${status}`), { response: { status, data } })
}

// A scripted runtime: each "METHOD /path" maps to a list of answers used in
// turn (the last one repeats); an answer is a reply body or an error to
// throw. Every call is recorded.
function fakeRuntime(script) {
  const calls = []
  const queues = Object.fromEntries(Object.entries(script).map(([k, v]) => [k, Array.isArray(v) ? [...v] : [v]]))
  function answer(method, url, data, config) {
    const key = `${method} ${url}`
    calls.push({ key, data, config })
    const queue = queues[key]
    if (!queue) return Promise.reject(httpError(404, { code: 'NOT_SCRIPTED' }))
    const next = queue.length > 1 ? queue.shift() : queue[0]
    return next instanceof Error ? Promise.reject(next) : Promise.resolve(next)
  }
  return {
    calls,
    keys: () => calls.map((c) => c.key),
    transport: {
      get: (url, config) => answer('GET', url, undefined, config),
      post: (url, data, config) => answer('POST', url, data, config),
      // Like the API client: every 5xx is shown as "Request failed".
      displayError: (e) =>
        e.response && e.response.status < 500
          ? { code: e.response.data?.code ?? null, message: e.response.data?.message ?? 'Request failed' }
          : { code: 'ERR_RUNTIME_REQUEST_FAILED', message: 'Request failed' },
    },
  }
}

const modernConfig = { capabilities: [], policies: [], registered: true, csrfToken: 'c'.repeat(32), settingsRequireAuth: true }
const admin = { id: 'u1', username: 'admin', mustChangePassword: false }
const me = { authenticated: true, user: admin, session: { id: 's1' }, permissions: { 'runtime.status.view': true, 'audit.view': false } }
const nobody = { authenticated: false, refreshAvailable: false, permissions: { 'runtime.status.view': true } }
const device = { device: { id: 42 }, preferences: { developerModeEnabled: true } }
const unavailable = httpError(503, { code: 'ERR_ACCESS_CONTROL_UNAVAILABLE', message: 'Local access control is unavailable' })

let runtime
let session
let pendingTimers
function use(script) {
  runtime = fakeRuntime(script)
  setSessionTransport(runtime.transport)
  session = useSessionStore()
  return runtime
}

beforeEach(() => {
  setActivePinia(createPinia())
  pendingTimers = []
  setSessionTimers({
    setTimeout: (fn, ms) => pendingTimers.push({ fn, ms }) - 1,
    clearTimeout: (id) => {
      if (pendingTimers[id]) pendingTimers[id].fn = null
    },
  })
})
afterEach(() => {
  setSessionTransport(null)
})

async function fireTimers() {
  const due = pendingTimers.splice(0)
  for (const t of due) if (t.fn) t.fn()
  await session.load()
}

describe('loading the session state (modern mode)', () => {
  it('reads the configuration, the login and then the device, once per page load', async () => {
    use({ 'GET /auth/config': modernConfig, 'GET /auth/me': me, 'GET /device': device })
    await Promise.all([session.load(), session.load()])
    await session.load()
    expect(runtime.keys()).toEqual(['GET /auth/config', 'GET /auth/me', 'GET /device'])
    expect(session).toMatchObject({ loaded: true, mode: 'modern', loggedIn: true, registered: true, developerMode: true })
    expect(session.can('runtime.status.view')).toBe(true)
    expect(session.can('audit.view')).toBe(false)
    expect(session.canAny(['audit.view', 'runtime.status.view'])).toBe(true)
    await session.load({ force: true })
    expect(runtime.keys()).toHaveLength(6)
  })

  it('asks "/auth/login" when the runtime has no "/auth/config"', async () => {
    use({ 'GET /auth/config': httpError(404), 'GET /auth/login': modernConfig, 'GET /auth/me': nobody })
    await session.load()
    expect(runtime.keys()).toEqual(['GET /auth/config', 'GET /auth/login', 'GET /auth/me'])
    expect(session.mode).toBe('modern')
    expect(session.loggedIn).toBe(false)
    // No device status without a login, and public permissions open nothing.
    expect(session.can('runtime.status.view')).toBe(false)
  })

  it.each([
    ['renews the login once and asks again', [{ ...nobody, refreshAvailable: true }, me], {}, true, 2],
    [
      'does not refresh a second time when the second answer still offers it',
      [{ ...nobody, refreshAvailable: true }, { ...nobody, refreshAvailable: true }],
      {},
      false,
      2,
    ],
    ['stays signed out when the refresh is refused', [{ ...nobody, refreshAvailable: true }], httpError(401), false, 1],
  ])('%s', async (_what, answers, refresh, loggedIn, meCalls) => {
    use({ 'GET /auth/config': modernConfig, 'GET /auth/me': answers, 'POST /auth/refresh': refresh, 'GET /device': device })
    await session.load()
    const keys = runtime.keys()
    expect(keys.filter((k) => k === 'POST /auth/refresh')).toHaveLength(1)
    expect(keys.filter((k) => k === 'GET /auth/me')).toHaveLength(meCalls)
    expect(session.loggedIn).toBe(loggedIn)
    expect(runtime.calls.find((c) => c.key === 'POST /auth/refresh').config).toMatchObject({ noRetry: true })
  })

  it('does not ask for the device status while the password must be changed', async () => {
    use({ 'GET /auth/config': modernConfig, 'GET /auth/me': { ...me, user: { ...admin, mustChangePassword: true } } })
    await session.load()
    expect(runtime.keys()).not.toContain('GET /device')
    expect(session.mustChangePassword).toBe(true)
    expect(decide({ path: '/details', name: 'details', meta: { page: pageByName('details') } }, guardState(session))).toEqual({
      path: '/change-password',
    })
  })

  it.each([
    ['a device with an id', { device: { id: 7 } }, false, true],
    ['an unregistered device', { device: { id: 0 } }, true, false],
    ['no device section: the configuration decides', { preferences: {} }, true, true],
    ['a refused device status: the configuration decides', httpError(403, { code: 'ERR_PERMISSION_DENIED' }), false, false],
  ])('registration from %s', async (_what, deviceReply, configRegistered, registered) => {
    use({ 'GET /auth/config': { ...modernConfig, registered: configRegistered }, 'GET /auth/me': me, 'GET /device': deviceReply })
    await session.load()
    expect(session.registered).toBe(registered)
    expect(session.developerMode).toBe(false)
  })
})

describe('a failed load', () => {
  it('shows the message of a failed-closed runtime, tries again and recovers without a redirect loop', async () => {
    use({ 'GET /auth/config': [unavailable, unavailable, modernConfig], 'GET /auth/me': nobody })
    await session.load()
    expect(session.mode).toBe('failed-closed')
    expect(session.loggedIn).toBe(false)
    expect(session.error).toEqual({ code: 'ERR_ACCESS_CONTROL_UNAVAILABLE', message: 'Local access control is unavailable' })
    const login = { path: '/login', name: 'login', meta: { page: pageByName('login') } }
    expect(decide(login, guardState(session))).toBeNull()
    expect(pendingTimers.map((t) => t.ms)).toEqual([RETRY_AFTER_FAILURE_MS])

    // A page change before the retry does not ask again.
    await session.load()
    expect(runtime.keys()).toEqual(['GET /auth/config'])

    await fireTimers()
    expect(session.mode).toBe('failed-closed')
    await fireTimers()
    expect(session.mode).toBe('modern')
    expect(session.error).toBeNull()
    expect(pendingTimers.filter((t) => t.fn)).toHaveLength(0)
  })

  it('takes only a short plain message from a failed-closed runtime', async () => {
    use({ 'GET /auth/config': httpError(503, { code: 'ERR_ACCESS_CONTROL_UNAVAILABLE', message: 'x'.repeat(5000) }) })
    await session.load()
    expect(session.error).toEqual({ code: 'ERR_ACCESS_CONTROL_UNAVAILABLE', message: 'Local access control is unavailable' })
  })

  it.each([
    ['an unreachable runtime', { 'GET /auth/config': new Error('Network Error') }],
    ['a configuration that is not an object', { 'GET /auth/config': '<html>' }],
    ['a login state that is not an object', { 'GET /auth/config': modernConfig, 'GET /auth/me': 'oops' }],
  ])('%s leaves no mode and "Request failed", retried', async (_what, script) => {
    use(script)
    await session.load()
    expect(session.mode).toBeNull()
    expect(session.error.message).toBe('Request failed')
    expect(pendingTimers).toHaveLength(1)
  })
})

describe('legacy mode', () => {
  const legacyConfig = { legacy: true, registered: true, settingsRequireAuth: true }

  it.each([
    ['a valid token', { 'GET /auth/verify-token': { token: 't' } }, true],
    ['no password required (empty 200)', { 'GET /auth/verify-token': '' }, true],
    [
      'an expired token renewed by one refresh',
      { 'GET /auth/verify-token': [httpError(401), { token: 't' }], 'POST /auth/refresh': { rememberMe: true } },
      true,
    ],
    [
      'no login',
      { 'GET /auth/verify-token': httpError(401), 'POST /auth/refresh': httpError(401, 'invalid refresh token') },
      false,
    ],
  ])('is signed in with %s', async (_what, script, loggedIn) => {
    use({ 'GET /auth/config': legacyConfig, 'GET /device': device, ...script })
    await session.load()
    expect(session.mode).toBe('legacy')
    expect(runtime.keys()).not.toContain('GET /auth/me')
    expect(runtime.keys().filter((k) => k === 'POST /auth/refresh').length).toBeLessThanOrEqual(1)
    expect(session.loggedIn).toBe(loggedIn)
    // The runtime lets a legacy login do everything.
    expect(session.can('access-control.manage')).toBe(loggedIn)
  })

  it('is found also through "/auth/login" of a runtime without "/auth/config" or "/auth/me"', async () => {
    use({
      'GET /auth/config': httpError(404),
      'GET /auth/login': { settingsRequireAuth: false },
      'GET /auth/verify-token': '',
      'GET /device': { device: { id: 0 } },
    })
    await session.load()
    expect(session.mode).toBe('legacy')
    expect(session.registered).toBe(false)
  })

  it('switches to legacy when "/auth/me" reports no modern login', async () => {
    use({
      'GET /auth/config': modernConfig,
      'GET /auth/me': httpError(501, { code: 'ERR_LEGACY_AUTH' }),
      'GET /auth/verify-token': '',
      'GET /device': device,
    })
    await session.load()
    expect(session.mode).toBe('legacy')
    expect(session.loggedIn).toBe(true)
  })

  it('signs in with the password only', async () => {
    use({ 'GET /auth/config': legacyConfig, 'GET /auth/verify-token': httpError(401), 'POST /auth/refresh': httpError(401), 'POST /auth/login': { token: 't' }, 'GET /device': device })
    await session.load()
    await session.login({ username: 'ignored', password: 'pw', rememberMe: true })
    const login = runtime.calls.find((c) => c.key === 'POST /auth/login')
    expect(login.data).toEqual({ password: 'pw', rememberMe: true })
    expect(login.config).toMatchObject({ noRetry: true })
    expect(session.loggedIn).toBe(true)
    expect(session.device).toEqual(device)
  })
})

describe('session actions', () => {
  it('signs in, takes the reply\'s permissions and reads the device', async () => {
    use({ 'GET /auth/config': modernConfig, 'GET /auth/me': nobody, 'POST /auth/login': me, 'GET /device': device })
    await session.load()
    await session.login({ username: 'admin', password: 'pw', rememberMe: false })
    expect(runtime.calls.find((c) => c.key === 'POST /auth/login').data).toEqual({ username: 'admin', password: 'pw', rememberMe: false })
    expect(session.loggedIn).toBe(true)
    expect(session.user).toEqual(admin)
    expect(session.can('runtime.status.view')).toBe(true)
    expect(runtime.keys()).toContain('GET /device')
  })

  it('asks for the state again before signing in when it did not load', async () => {
    use({
      'GET /auth/config': [new Error('Network Error'), modernConfig],
      'GET /auth/me': [nobody, me],
      'POST /auth/login': me,
      'GET /device': device,
    })
    await session.load()
    expect(session.mode).toBeNull()
    await session.login({ username: 'admin', password: 'pw' })
    expect(runtime.keys().slice(0, 4)).toEqual(['GET /auth/config', 'GET /auth/config', 'GET /auth/me', 'POST /auth/login'])
    expect(session).toMatchObject({ mode: 'modern', loggedIn: true, error: null })
  })

  it('keeps the state of a refused login and passes the error on', async () => {
    const refused = httpError(429, { code: 'ERR_LOGIN_RATE_LIMIT' })
    use({ 'GET /auth/config': modernConfig, 'GET /auth/me': nobody, 'POST /auth/login': refused })
    await session.load()
    await expect(session.login({ username: 'admin', password: 'x' })).rejects.toBe(refused)
    expect(session.loggedIn).toBe(false)
  })

  it('forgets the login on logout even when the runtime cannot be reached', async () => {
    use({ 'GET /auth/config': modernConfig, 'GET /auth/me': me, 'GET /device': device, 'GET /auth/logout': new Error('Network Error') })
    await session.load()
    await session.logout()
    expect(session).toMatchObject({ loggedIn: false, user: null, session: null, device: null, mode: 'modern' })
    expect(session.can('runtime.status.view')).toBe(false)
  })

  it('signs out after a password change, and keeps the login when it is refused', async () => {
    const policy = httpError(400, { code: 'ERR_PASSWORD_POLICY' })
    use({
      'GET /auth/config': modernConfig,
      'GET /auth/me': me,
      'GET /device': device,
      'POST /auth/change-password': [policy, { changed: true }],
    })
    await session.load()
    const body = { currentPassword: 'old', newPassword: 'New-password-1!' }
    await expect(session.changePassword(body)).rejects.toBe(policy)
    expect(session.loggedIn).toBe(true)
    await session.changePassword(body)
    expect(runtime.calls.filter((c) => c.key === 'POST /auth/change-password').map((c) => c.data)).toEqual([body, body])
    expect(session.loggedIn).toBe(false)
  })

  it('switches developer mode through "/preferences" and reads the device again', async () => {
    use({
      'GET /auth/config': modernConfig,
      'GET /auth/me': me,
      'GET /device': [{ device: { id: 1 }, preferences: { developerModeEnabled: false } }, device],
      'POST /preferences': '',
    })
    await session.load()
    expect(session.developerMode).toBe(false)
    await session.setDeveloperMode(true)
    expect(runtime.calls.find((c) => c.key === 'POST /preferences').data).toEqual({ developerModeEnabled: true })
    expect(session.developerMode).toBe(true)
  })
})
