// The session state the guard and the pages share: which access-control
// mode the runtime runs in, who is signed in with which capabilities, and
// the device status ("/device") that tells whether the device is registered
// and whether developer mode is on.
//
// Modes, from "/auth/config":
//   modern         local users; "/auth/me" says who is signed in
//   legacy         one settings password; "/auth/me" does not exist there, the
//                  signed-in state is what "/auth/verify-token" answers (200
//                  also when no password is required), and a signed-in user
//                  may do everything, as the runtime itself allows
//   failed-closed  the runtime's access-control store is unusable (503
//                  "ERR_ACCESS_CONTROL_UNAVAILABLE"): nobody signs in, its
//                  message is shown and the state is fetched again until it
//                  recovers
// A load that fails for any other reason (runtime unreachable) leaves the
// mode null, keeps the error for showing and is retried the same way.
import { defineStore } from 'pinia'
import * as client from '../api/client.js'

export const RETRY_AFTER_FAILURE_MS = 5000

const ACCESS_CONTROL_UNAVAILABLE = 'ERR_ACCESS_CONTROL_UNAVAILABLE'
const ACCESS_CONTROL_UNAVAILABLE_MESSAGE = 'Local access control is unavailable'
const LEGACY_AUTH = 'ERR_LEGACY_AUTH'
const MAX_SHOWN_MESSAGE = 300
const REQUEST_FAILED = Object.freeze({ code: 'ERR_RUNTIME_REQUEST_FAILED', message: 'Request failed' })

// The HTTP functions the store uses. The real ones are the API client's;
// tests put fakes in their place with setSessionTransport().
const clientTransport = {
  get: (url, config) => client.get(url, config),
  post: (url, data, config) => client.post(url, data, config),
  displayError: (error) => client.displayError(error),
}

let transport = clientTransport
const globalTimers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) }
let timers = globalTimers

// Replaces the HTTP functions ({get, post, displayError}); null restores the
// API client. Returns the previous ones.
export function setSessionTransport(next) {
  const previous = transport
  transport = next ?? clientTransport
  return previous
}

// Replaces the timer functions of the retry after a failed load (tests);
// null restores the global ones.
export function setSessionTimers(next) {
  const previous = timers
  timers = next ?? globalTimers
  return previous
}

// A reply of an unexpected shape (not a JSON object).
class UnexpectedReply extends Error {}

// Per-store bookkeeping that is not state: the shared load in progress and
// the retry timer.
const internals = new WeakMap()
function inner(store) {
  let v = internals.get(store)
  if (!v) {
    v = { pending: null, retryTimer: null }
    internals.set(store, v)
  }
  return v
}

function statusOf(error) {
  return error?.response?.status ?? null
}

function codeOf(error) {
  const data = error?.response?.data
  return data && typeof data === 'object' ? data.code : undefined
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

// A failed-closed runtime's own message is shown (the generic display turns
// every 5xx into "Request failed"); only a plain short text is taken.
function unavailableError(error) {
  const message = error?.response?.data?.message
  const usable = typeof message === 'string' && message.trim() !== '' && message.length <= MAX_SHOWN_MESSAGE
  return { code: ACCESS_CONTROL_UNAVAILABLE, message: usable ? message : ACCESS_CONTROL_UNAVAILABLE_MESSAGE }
}

function shownError(error) {
  if (!error || error instanceof UnexpectedReply) return { ...REQUEST_FAILED }
  try {
    const shown = transport.displayError?.(error)
    if (shown && typeof shown.message === 'string') return { code: shown.code ?? null, message: shown.message }
  } catch {
    // Falls through to the generic text.
  }
  return { ...REQUEST_FAILED }
}

// Only the capabilities granted as true; anything else counts as refused.
function grantedOnly(permissions) {
  const out = {}
  if (!isObject(permissions)) return out
  for (const [code, granted] of Object.entries(permissions)) {
    if (granted === true) out[code] = true
  }
  return out
}

function isSignInMode(mode) {
  return mode === 'modern' || mode === 'legacy'
}

function isLegacyConfig(config) {
  return config.legacy === true || (!Array.isArray(config.policies) && !Array.isArray(config.capabilities))
}

// Legacy verification: 200 means signed in; a 401 gets one refresh of the
// legacy tokens and a second look.
async function legacySignedIn() {
  try {
    await transport.get('/auth/verify-token')
    return true
  } catch (error) {
    if (statusOf(error) !== 401) throw error
  }
  try {
    await transport.post('/auth/refresh', undefined, { noRetry: true })
    await transport.get('/auth/verify-token')
    return true
  } catch (error) {
    if (statusOf(error) === 401) return false
    throw error
  }
}

export const useSessionStore = defineStore('session', {
  state: () => ({
    loaded: false,
    mode: null,
    config: null,
    user: null,
    session: null,
    permissions: {},
    device: null,
    error: null,
    signedIn: false,
  }),

  getters: {
    loggedIn: (s) => isSignInMode(s.mode) && s.signedIn,
    mustChangePassword: (s) => s.mode === 'modern' && s.signedIn && s.user?.mustChangePassword === true,
    // The device section of "/device" is shown only to some capabilities;
    // without it the registration flag of "/auth/config" decides.
    registered: (s) => {
      const id = s.device?.device?.id
      if (typeof id === 'number') return id > 0
      return s.config?.registered === true
    },
    developerMode: (s) => s.device?.preferences?.developerModeEnabled === true,
    can() {
      return (capability) => {
        if (!this.loggedIn) return false
        if (this.mode === 'legacy') return true
        return this.permissions[capability] === true
      }
    },
    canAny() {
      return (capabilities) => Array.isArray(capabilities) && capabilities.some((c) => this.can(c))
    },
  },

  actions: {
    // Loads the state once per page load; force loads it again. Concurrent
    // callers share one load. A failed load is tried again on its own.
    load({ force = false } = {}) {
      const own = inner(this)
      if (own.pending) return own.pending
      if (this.loaded && !force) return Promise.resolve()
      own.pending = this._loadOnce().finally(() => {
        own.pending = null
      })
      return own.pending
    },

    async _loadOnce() {
      this._cancelRetry()
      let config
      try {
        config = await this._fetchConfig()
      } catch (error) {
        return this._failed(error)
      }
      if (!isObject(config)) return this._failed(new UnexpectedReply('/auth/config'))

      const result = { config, mode: isLegacyConfig(config) ? 'legacy' : 'modern' }
      try {
        if (result.mode === 'modern') {
          const me = await this._fetchMe()
          if (me === LEGACY_AUTH) {
            result.mode = 'legacy'
          } else {
            Object.assign(result, {
              signedIn: me.authenticated === true,
              user: me.authenticated === true && isObject(me.user) ? me.user : null,
              session: me.authenticated === true && isObject(me.session) ? me.session : null,
              permissions: grantedOnly(me.permissions),
            })
          }
        }
        if (result.mode === 'legacy') {
          Object.assign(result, { signedIn: await legacySignedIn(), user: null, session: null, permissions: {} })
        }
      } catch (error) {
        return this._failed(error)
      }

      this.$patch({ ...result, device: null, error: null, loaded: true })
      if (this.loggedIn && !this.mustChangePassword) await this._loadDevice()
    },

    // "/auth/config", or "/auth/login" on a runtime without it (404).
    async _fetchConfig() {
      try {
        return await transport.get('/auth/config')
      } catch (error) {
        if (statusOf(error) !== 404) throw error
      }
      return transport.get('/auth/login')
    },

    // "/auth/me", with one refresh when it reports no login but a refresh
    // token. Returns LEGACY_AUTH when the runtime has no modern login.
    async _fetchMe() {
      let me
      try {
        me = await transport.get('/auth/me')
      } catch (error) {
        if (statusOf(error) === 501 && codeOf(error) === LEGACY_AUTH) return LEGACY_AUTH
        throw error
      }
      if (!isObject(me)) throw new UnexpectedReply('/auth/me')
      if (me.authenticated === true || me.refreshAvailable !== true) return me
      try {
        await transport.post('/auth/refresh', undefined, { noRetry: true })
      } catch {
        // A refused refresh leaves the first answer: nobody signed in.
        return me
      }
      const again = await transport.get('/auth/me')
      if (!isObject(again)) throw new UnexpectedReply('/auth/me')
      return again
    },

    _failed(error) {
      const failedClosed = statusOf(error) === 503 && codeOf(error) === ACCESS_CONTROL_UNAVAILABLE
      this.$patch({
        loaded: true,
        mode: failedClosed ? 'failed-closed' : null,
        config: null,
        user: null,
        session: null,
        permissions: {},
        device: null,
        signedIn: false,
        error: failedClosed ? unavailableError(error) : shownError(error),
      })
      this._scheduleRetry()
    },

    _scheduleRetry() {
      this._cancelRetry()
      const own = inner(this)
      own.retryTimer = timers.setTimeout(() => {
        own.retryTimer = null
        this.load({ force: true })
      }, RETRY_AFTER_FAILURE_MS)
    },

    _cancelRetry() {
      const own = inner(this)
      if (own.retryTimer != null) timers.clearTimeout(own.retryTimer)
      own.retryTimer = null
    },

    // "/device" may be refused to a user without any of its capabilities;
    // the page then goes on without it.
    async _loadDevice() {
      try {
        await this.refreshDevice()
      } catch {
        this.device = null
      }
    },

    async refreshDevice() {
      const device = await transport.get('/device')
      this.device = isObject(device) ? device : null
      return this.device
    },

    async login({ username = '', password = '', rememberMe = false } = {}) {
      // The mode decides the body; a state that did not load is asked again.
      if (!this.loaded || !isSignInMode(this.mode)) await this.load({ force: this.loaded })
      const legacy = this.mode === 'legacy'
      const body = legacy ? { password, rememberMe } : { username, password, rememberMe }
      const reply = await transport.post('/auth/login', body, { noRetry: true })
      // Accepted although the state still did not load: take it from the
      // runtime with the new login.
      if (!isSignInMode(this.mode)) {
        await this.load({ force: true })
        return reply
      }
      if (legacy) {
        this.$patch({ signedIn: true, user: null, session: null, permissions: {}, error: null })
      } else {
        const ok = isObject(reply)
        this.$patch({
          signedIn: true,
          user: ok && isObject(reply.user) ? reply.user : null,
          session: ok && isObject(reply.session) ? reply.session : null,
          permissions: grantedOnly(ok ? reply.permissions : null),
          error: null,
        })
      }
      if (!this.mustChangePassword) await this._loadDevice()
      return reply
    },

    async logout() {
      try {
        await transport.get('/auth/logout', { noRetry: true })
      } catch {
        // Whatever the runtime answered, this page forgets the login.
      }
      this.clear()
    },

    // Changing the password ends every session of the user: the page signs
    // in again with the new password.
    async changePassword({ currentPassword = '', newPassword = '' } = {}) {
      const reply = await transport.post('/auth/change-password', { currentPassword, newPassword }, { noRetry: true })
      this.clear()
      return reply
    },

    async setDeveloperMode(on) {
      const enabled = on === true
      await transport.post('/preferences', { developerModeEnabled: enabled })
      if (this.device) {
        this.device = {
          ...this.device,
          preferences: { ...(this.device.preferences ?? {}), developerModeEnabled: enabled },
        }
      }
      await this._loadDevice()
    },

    // Forgets the signed-in user (logout, expired session); the mode and
    // the runtime's configuration stay.
    clear() {
      this.$patch({ signedIn: false, user: null, session: null, permissions: {}, device: null })
    },
  },
})
