// The page to open after a login: the address the guard kept in the
// "redirect" query when it sent the user to the login page. The guard's own
// rule decides what is an address of this interface (a path on this
// origin, never "//host", "/\host" or "https://…"); on top of it the public
// pages are dropped, whose visit right after a login would only bounce.
import { sanitizeRedirect } from '../../router/guard.js'

const PUBLIC_PATHS = ['/login', '/forbidden']

export function safeRedirect(value) {
  const text = sanitizeRedirect(Array.isArray(value) ? value[0] : value)
  if (text === null) return null
  const path = text.split(/[?#]/, 1)[0].replace(/\/+$/, '') || '/'
  if (PUBLIC_PATHS.includes(path.toLowerCase())) return null
  return text
}
