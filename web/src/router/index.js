// The router: browser-history addresses, the page table and the guard.
// Before every page change the session state is loaded (once per page
// load) and the guard decides; a page bundle that fails to load raises the
// bundle panel instead of leaving a blank page.
import { ref } from 'vue'
import { createRouter, createWebHistory } from 'vue-router'
import { decide } from './guard.js'
import { routes } from './routes.js'
import { useSessionStore } from '../stores/session.js'

// Set when a bundle failed to load: { path } of the page that was wanted.
export const bundleFailure = ref(null)

// The messages browsers give a dynamic import or a preload that failed
// (a changed local certificate, a stale cache after an update).
const BUNDLE_ERROR =
  /Failed to fetch dynamically imported module|error loading dynamically imported module|Importing a module script failed|Unable to preload CSS|Loading chunk \S+ failed/i

export function isBundleLoadError(error) {
  if (!error) return false
  if (error.name === 'ChunkLoadError') return true
  return BUNDLE_ERROR.test(String(error.message ?? ''))
}

// The guard's view of the session store.
export function guardState(session) {
  return {
    loggedIn: session.loggedIn,
    mustChangePassword: session.mustChangePassword,
    registered: session.registered,
    developerMode: session.developerMode,
    can: (capability) => session.can(capability),
  }
}

// history and session may be given (tests); by default the browser's
// history and the application's session store.
export function createAppRouter({ history = createWebHistory(), session = null } = {}) {
  const router = createRouter({ history, routes })

  router.beforeEach(async (to) => {
    const store = session ?? useSessionStore()
    await store.load()
    const target = decide(to, guardState(store))
    // A decision for the page itself would only repeat the same change.
    if (!target || target.path === to.path) return true
    return { ...target, replace: true }
  })

  router.afterEach((_to, _from, failure) => {
    if (!failure) bundleFailure.value = null
  })

  router.onError((error, to) => {
    if (isBundleLoadError(error)) bundleFailure.value = { path: to?.fullPath ?? null }
  })

  return router
}
