// The pages offered in the navigation: the dashboard rows of the page table
// that have their own view, in table order, each only when the user passes
// its access rule (and, for the developer page, developer mode is on) — the
// guard's own rule, so a link never leads to the refusal page.
import { allowed } from '../../router/guard.js'

// Dashboard pages whose view exists; the others keep their address and
// show the not-found page, so they are not offered yet.
export const BUILT_PAGES = Object.freeze([
  'details',
  'general',
  'security',
  'settings',
  'about',
  'developer-mode',
  'access-control',
])

export function navigationItems(pages, session) {
  if (!session?.loggedIn) return []
  return (pages ?? [])
    .filter((page) => page.dashboard && BUILT_PAGES.includes(page.name))
    .filter((page) => !page.developerMode || session.developerMode)
    .filter((page) => allowed(page, session))
    .map((page) => ({ name: page.name, path: page.path, labelKey: navLabelKey(page.name) }))
}

// "developer-mode" → "common.nav.developerMode": catalogue keys stay plain
// identifiers.
export function navLabelKey(name) {
  return `common.nav.${String(name).replace(/-([a-z])/g, (_, c) => c.toUpperCase())}`
}
