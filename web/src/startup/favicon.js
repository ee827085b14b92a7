// The page's icon follows the browser's colour scheme: the shell names the
// dark icon and marks it; on a dark scheme the light variant replaces it,
// so that the icon stays visible in a dark tab strip.
export const DARK_ICON = '/img/favicon-dark.svg'
export const LIGHT_ICON = '/img/favicon-light.svg'

export function iconFor(darkScheme) {
  return darkScheme ? LIGHT_ICON : DARK_ICON
}

export function followColourScheme(doc = globalThis.document, win = globalThis.window) {
  const link = doc?.querySelector?.('link[data-theme-icon]')
  if (!link || typeof win?.matchMedia !== 'function') return
  const query = win.matchMedia('(prefers-color-scheme: dark)')
  const apply = () => link.setAttribute('href', iconFor(query.matches))
  apply()
  query.addEventListener?.('change', apply)
}
