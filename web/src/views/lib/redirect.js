// The page to open after a login: the address the guard kept in the
// "redirect" query when it sent the user to the login page. Only an address
// of this interface is followed (a path on this origin), never another site
// ("//host", "/\\host", "https://…") nor the public pages, whose visit right
// after a login would only bounce.

const PUBLIC_PATHS = ['/login', '/forbidden']
const MAX_LENGTH = 2048

export function safeRedirect(value) {
  const text = Array.isArray(value) ? value[0] : value
  if (typeof text !== 'string' || text.length === 0 || text.length > MAX_LENGTH) return null
  if (!text.startsWith('/') || text.startsWith('//')) return null
  // Backslashes, blanks and control characters are read as "/" or dropped
  // by some browsers, which would turn "/\host" into another origin.
  if (/[\\\u0000-\u0020\u007f]/.test(text)) return null
  const path = text.split(/[?#]/, 1)[0].replace(/\/+$/, '') || '/'
  if (PUBLIC_PATHS.includes(path.toLowerCase())) return null
  return text
}
