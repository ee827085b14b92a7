import { describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { allowed, decide, defaultPage, sanitizeRedirect } from '../src/router/guard.js'
import { createAppRouter } from '../src/router/index.js'
import { PAGES, pageByName } from '../src/router/routes.js'

// A guard state: a signed-in user with the given capabilities on a
// registered device, unless told otherwise. `all` grants every capability
// (the legacy mode).
function state({ loggedIn = true, caps = [], all = false, registered = true, developerMode = false, mustChangePassword = false } = {}) {
  return { loggedIn, mustChangePassword, registered, developerMode, can: (c) => all || caps.includes(c) }
}
const anonymous = state({ loggedIn: false })
const legacy = state({ all: true })

function to(path, query = {}) {
  const page = PAGES.find((p) => p.path === path) ?? pageByName('not-found')
  const search = new URLSearchParams(query).toString()
  return { path, fullPath: search ? `${path}?${search}` : path, name: page.name, meta: { page } }
}

const capabilityPages = PAGES.filter((p) => p.access.any || p.access.all)
const loginOnlyPages = ['/initialization', '/forbidden', '/change-password']

describe('the guard without a login (modern anonymous caller, failed-closed runtime)', () => {
  it.each([
    ['/login', null],
    ['/change-password', { path: '/login' }],
    ['/', { path: '/login' }],
    ['/initialization', { path: '/login', query: { redirect: '/initialization' } }],
    ['/forbidden', { path: '/login', query: { redirect: '/forbidden' } }],
    ['/no-such-page', { path: '/login', query: { redirect: '/no-such-page' } }],
    ...capabilityPages.map((p) => [p.path, { path: '/login', query: { redirect: p.path } }]),
  ])('%s', (path, expected) => {
    expect(decide(to(path), anonymous)).toEqual(expected)
  })

  it('keeps the query of the wanted page for after the login', () => {
    expect(decide(to('/security', { tab: 'remote' }), anonymous)).toEqual({
      path: '/login',
      query: { redirect: '/security?tab=remote' },
    })
  })
})

describe('the guard in legacy mode (every capability once signed in)', () => {
  it.each([
    ['/login', { path: '/details' }],
    ['/', { path: '/details' }],
    ['/change-password', null],
    ['/initialization', { path: '/details' }],
    ['/developer-mode', { path: '/about' }],
    ['/forbidden', null],
    ['/no-such-page', null],
    ...capabilityPages.filter((p) => p.name !== 'developer-mode').map((p) => [p.path, null]),
  ])('%s', (path, expected) => {
    expect(decide(to(path), legacy)).toEqual(expected)
  })

  it('opens the developer page once developer mode is on', () => {
    expect(decide(to('/developer-mode'), state({ all: true, developerMode: true }))).toBeNull()
  })
})

describe('the guard in modern mode', () => {
  // Each capability of a page's rule opens it on its own; nothing else does.
  const cases = capabilityPages.flatMap((p) =>
    (p.access.any ?? p.access.all).map((cap) => [p.path, cap]),
  )
  it.each(cases)('%s opens with %s alone', (path, cap) => {
    const page = PAGES.find((p) => p.path === path)
    const s = state({ caps: [cap], developerMode: true })
    expect(decide(to(path), s)).toBeNull()
    expect(allowed(page, s)).toBe(true)
  })

  it.each(capabilityPages.map((p) => [p.path]))('%s without its capability goes to /forbidden', (path) => {
    const others = capabilityPages
      .flatMap((p) => p.access.any ?? p.access.all)
      .filter((c) => !(PAGES.find((p) => p.path === path).access.any ?? ['developer.manage']).includes(c))
    expect(decide(to(path), state({ caps: others, developerMode: true }))).toEqual({ path: '/forbidden' })
  })

  it.each(loginOnlyPages.map((p) => [p]))('%s needs only a login', (path) => {
    const expected = path === '/initialization' ? { path: '/forbidden' } : null
    expect(decide(to(path), state())).toEqual(expected)
  })

  it('sends a must-change-password user to /change-password and nowhere else', () => {
    const s = state({ caps: ['runtime.status.view'], mustChangePassword: true })
    for (const path of [...PAGES.map((p) => p.path), '/no-such-page']) {
      const expected = path === '/change-password' ? null : { path: '/change-password' }
      expect(decide(to(path), s), path).toEqual(expected)
    }
  })

  it('sends every page of an unregistered device to /initialization', () => {
    const s = state({ all: true, registered: false, developerMode: true })
    for (const path of [...PAGES.map((p) => p.path), '/no-such-page']) {
      let expected = { path: '/initialization' }
      if (path === '/initialization') expected = null
      if (path === '/login' || path === '/') expected = { path: '/details' }
      expect(decide(to(path), s), path).toEqual(expected)
    }
  })

  it('checks the capability before the registration', () => {
    const s = state({ caps: ['audit.view'], registered: false })
    expect(decide(to('/security'), s)).toEqual({ path: '/forbidden' })
    expect(decide(to('/forbidden'), s)).toEqual({ path: '/initialization' })
  })

  it('sends /initialization of a registered device to the default page', () => {
    expect(decide(to('/initialization'), state({ caps: ['system-settings.manage'] }))).toEqual({ path: '/general' })
  })

  it.each([
    ['developer mode off', ['developer.manage'], false, { path: '/about' }],
    ['developer mode on', ['developer.manage'], true, null],
    ['no developer.manage', ['runtime.status.view'], true, { path: '/forbidden' }],
  ])('/developer-mode with %s', (_what, caps, developerMode, expected) => {
    expect(decide(to('/developer-mode'), state({ caps, developerMode }))).toEqual(expected)
  })
})

describe('the default page', () => {
  const dashboard = PAGES.filter((p) => p.dashboard)

  it('lists the dashboard pages in table order from /details to /access-control', () => {
    expect(dashboard.map((p) => p.path)).toEqual([
      '/details', '/general', '/security', '/network', '/routing', '/vnc-gateway', '/rdp-gateway',
      '/web-bookmarks', '/console', '/settings', '/about', '/developer-mode', '/access-control',
    ])
  })

  // A page whose capabilities all open an earlier page is never the
  // default (console, settings and about fall behind general and details).
  it.each([
    ['runtime.status.view', '/details'],
    ['device.manage', '/details'],
    ['runtime-logs.view', '/general'],
    ['remote-console.use', '/general'],
    ['system-settings.manage', '/general'],
    ['connections.manage', '/security'],
    ['network.manage', '/network'],
    ['routing.manage', '/routing'],
    ['connection-resources.manage', '/vnc-gateway'],
    ['developer.manage', '/developer-mode'],
    ['access-control.manage', '/access-control'],
    ['audit.view', '/access-control'],
  ])('holding only %s is %s', (cap, path) => {
    expect(defaultPage(state({ caps: [cap], developerMode: true }))).toBe(path)
  })

  it.each([
    ['the earlier page wins', ['audit.view', 'system-settings.manage'], false, '/general'],
    ['/details before everything', ['connections.disconnect', 'remote-console.use'], false, '/details'],
    ['tools after the dashboard', ['file-transfer.read'], false, '/tools'],
    ['a dashboard page before tools', ['rdp-gateway.use', 'audit.view'], false, '/access-control'],
    ['developer page skipped with the mode off', ['developer.manage', 'audit.view'], false, '/access-control'],
    ['developer page alone, mode off', ['developer.manage'], false, '/forbidden'],
    ['nothing', [], false, '/forbidden'],
  ])('%s', (_what, caps, developerMode, expected) => {
    expect(defaultPage(state({ caps, developerMode }))).toBe(expected)
  })

  it('is the first page in legacy mode', () => {
    expect(defaultPage(legacy)).toBe('/details')
  })
})

describe('the address kept for after the login', () => {
  it.each([
    ['/security', '/security'],
    ['/security?tab=a#b', '/security?tab=a#b'],
    ['/%2F%2Fevil.example', '/%2F%2Fevil.example'],
    ['//evil.example', null],
    ['/\\evil.example', null],
    ['/a\\b', null],
    ['https://evil.example/', null],
    ['javascript:alert(1)', null],
    ['evil.example', null],
    ['', null],
    ['/a b', null],
    ['/a\tb', null],
    ['/a\nb', null],
    [`/${'a'.repeat(3000)}`, null],
    [['/security'], null],
    [undefined, null],
  ])('%j gives %j', (value, expected) => {
    expect(sanitizeRedirect(value)).toBe(expected)
  })

  it('is left out when it is not a path of this application', () => {
    expect(decide({ path: '//evil.example', fullPath: '//evil.example', name: 'not-found' }, anonymous)).toEqual({
      path: '/login',
    })
  })
})

describe('the router', () => {
  function fakeSession(s) {
    return {
      loads: 0,
      async load() {
        this.loads += 1
      },
      ...s,
      can: s.can,
    }
  }

  async function landing(path, s = legacy) {
    const router = createAppRouter({ history: createMemoryHistory(), session: fakeSession(s) })
    await router.push(path)
    return router.currentRoute.value
  }

  it.each([
    ['/remote-desktp', '/remote-desktop', 'remote-desktop'],
    ['/overview', '/details', 'details'],
    ['/dashboard/details', '/details', 'details'],
    ['/logs', '/general', 'general'],
    ['/processes', '/general', 'general'],
    ...['general', 'security', 'network', 'routing', 'vnc-gateway', 'rdp-gateway', 'web-bookmarks', 'about'].map(
      (p) => [`/dashboard/${p}`, `/${p}`, p],
    ),
    ['/dashboard/developer-mode', '/about', 'about'],
    ['/dashboard/settings', '/dashboard/settings', 'not-found'],
    ['/no/such/page', '/no/such/page', 'not-found'],
    ['/', '/details', 'details'],
  ])('%s ends at %s', async (path, endPath, name) => {
    const route = await landing(path)
    expect(route.path).toBe(endPath)
    expect(route.name).toBe(name)
  })

  it('keeps the query through a forward', async () => {
    const route = await landing('/logs?follow=1')
    expect(route.fullPath).toBe('/general?follow=1')
  })

  it('sends a caller without login to /login with the wanted address, and stays there', async () => {
    const route = await landing('/overview?x=1', anonymous)
    expect(route.path).toBe('/login')
    expect(route.query.redirect).toBe('/details?x=1')
  })

  it('says "not available on this device" for the pages not built yet, under their own name', async () => {
    for (const name of ['tools', 'network', 'console', 'vnc', 'rdp', 'file-transfer']) {
      const route = await landing(pageByName(name).path)
      expect(route.name).toBe(name)
      expect(route.matched[0].components.default.__name).toBe('NotAvailableView')
    }
  })
})
