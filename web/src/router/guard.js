// The guard's decisions, as pure functions of the wanted page and the
// session state, so that every rule can be checked without a browser.
//
// The state is a plain object:
//   loggedIn            a signed-in user (legacy: the password session, or
//                       no password required)
//   mustChangePassword  the signed-in user must replace the password first
//   registered          the device has an id
//   developerMode       the DEVELOPER_MODE_ENABLED preference is on
//   can(capability)     whether the user holds the capability
import { NOT_FOUND_PAGE, PAGES, pageByName } from './routes.js'

const LOGIN_PATH = '/login'
const CHANGE_PASSWORD_PATH = '/change-password'
const INITIALIZATION_PATH = '/initialization'
const FORBIDDEN_PATH = '/forbidden'
const ABOUT_PATH = '/about'
const TOOLS_PATH = '/tools'

// Longer wanted addresses are not worth keeping across a login.
const MAX_REDIRECT_LENGTH = 2048

// Whether the state's user passes the page's access rule (the capability
// part only; the developer-mode switch is a separate step of the guard).
export function allowed(page, state) {
  const access = page?.access ?? {}
  if (access.public) return true
  if (!state?.loggedIn) return false
  const can = typeof state.can === 'function' ? state.can : () => false
  if (Array.isArray(access.any)) return access.any.some((c) => can(c) === true)
  if (Array.isArray(access.all)) return access.all.every((c) => can(c) === true)
  return access.login === true
}

// The first dashboard page the user may open, in table order, then the
// tool workspace, else the refusal page.
export function defaultPage(state) {
  for (const page of PAGES) {
    if (!page.dashboard || !allowed(page, state)) continue
    if (page.developerMode && !state?.developerMode) continue
    return page.path
  }
  const tools = pageByName('tools')
  if (allowed(tools, state)) return tools.path
  return FORBIDDEN_PATH
}

// A wanted address to return to after the login, or null when it is not a
// path of this application: only "/..." is kept, never "//host" or "/\host"
// (which browsers read as another host), nor anything with a control
// character, white space or backslash.
export function sanitizeRedirect(value) {
  if (typeof value !== 'string' || value.length === 0 || value.length > MAX_REDIRECT_LENGTH) return null
  if (value[0] !== '/' || value[1] === '/' || value[1] === '\\') return null
  for (const ch of value) {
    const code = ch.codePointAt(0)
    if (code <= 0x20 || code === 0x7f || ch === '\\') return null
  }
  return value
}

// The login page, keeping the wanted address for after the login when it
// is one of this application's own.
export function loginWithReturn(to) {
  const wanted = sanitizeRedirect(to?.fullPath ?? to?.path)
  if (!wanted || wanted === '/') return { path: LOGIN_PATH }
  return { path: LOGIN_PATH, query: { redirect: wanted } }
}

function pageOf(to) {
  return to?.meta?.page ?? pageByName(to?.name) ?? NOT_FOUND_PAGE
}

// null: the page may open; otherwise the location to go to instead.
// The steps run in this order before every page change.
export function decide(to, state) {
  const page = pageOf(to)
  const loggedIn = state?.loggedIn === true

  // A user who must change the password goes there and nowhere else.
  if (loggedIn && state.mustChangePassword) {
    return page.name === 'change-password' ? null : { path: CHANGE_PASSWORD_PATH }
  }
  if (page.name === 'change-password' && !loggedIn) return { path: LOGIN_PATH }
  if (page.access?.public) return loggedIn ? { path: defaultPage(state) } : null
  if (page.name === 'home') return { path: loggedIn ? defaultPage(state) : LOGIN_PATH }
  if (!loggedIn) return loginWithReturn(to)
  if (!allowed(page, state)) return page.path === FORBIDDEN_PATH ? null : { path: FORBIDDEN_PATH }
  if (!state.registered) return page.name === 'initialization' ? null : { path: INITIALIZATION_PATH }
  if (page.name === 'initialization') return { path: defaultPage(state) }
  if (page.developerMode && !state.developerMode) return { path: ABOUT_PATH }
  return null
}

export const GUARD_PATHS = Object.freeze({
  login: LOGIN_PATH,
  changePassword: CHANGE_PASSWORD_PATH,
  initialization: INITIALIZATION_PATH,
  forbidden: FORBIDDEN_PATH,
  about: ABOUT_PATH,
  tools: TOOLS_PATH,
})
