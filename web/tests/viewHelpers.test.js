// Page logic of the login, about, developer-mode and details pages, and a
// check over every page that no device text can become markup.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { parseRetryAfter, retryAfterOf, MAX_RETRY_AFTER_SECONDS } from '../src/views/viewHelpers/retryAfter.js'
import { createLogoPresses } from '../src/views/viewHelpers/logoPresses.js'
import { changedKeys } from '../src/views/viewHelpers/changedKeys.js'
import { safeRedirect } from '../src/views/viewHelpers/redirect.js'
import { sectionFailure } from '../src/views/viewHelpers/sectionState.js'

describe('Retry-After of a refused login', () => {
  const now = Date.parse('2026-03-05T14:07:00Z')
  it.each([
    ['whole seconds', '17', 17],
    ['seconds with blanks', ' 5 ', 5],
    ['an HTTP date 30 s ahead', 'Thu, 05 Mar 2026 14:07:30 GMT', 30],
    ['a date in the past', 'Thu, 05 Mar 2026 14:00:00 GMT', null],
    ['zero', '0', null],
    ['a negative number', '-3', null],
    ['a fraction', '1.5', null],
    ['garbage', 'soon', null],
    ['a date without its zone', 'Thu, 05 Mar 2026 14:07:30', null],
    ['empty', '', null],
    ['absent', undefined, null],
    ['a huge value', '999999999', MAX_RETRY_AFTER_SECONDS],
  ])('%s', (_what, value, seconds) => {
    expect(parseRetryAfter(value, now)).toBe(seconds)
  })

  it('reads the header of an axios error, plain or header object', () => {
    expect(retryAfterOf({ response: { status: 429, headers: { 'retry-after': '9' } } })).toBe(9)
    const headers = { get: (name) => (name === 'retry-after' ? '4' : undefined) }
    expect(retryAfterOf({ response: { status: 429, headers } })).toBe(4)
    expect(retryAfterOf({ message: 'Network Error' })).toBe(null)
  })
})

describe('logo presses', () => {
  it('count down the last three presses and switch on the tenth, then start again', () => {
    const presses = createLogoPresses()
    const shown = []
    for (let i = 0; i < 10; i++) shown.push(presses.press())
    expect(shown.map((p) => p.countdown)).toEqual([null, null, null, null, null, null, 3, 2, 1, null])
    expect(shown.map((p) => p.done)).toEqual([...Array(9).fill(false), true])
    expect(presses.press()).toEqual({ remaining: 9, countdown: null, done: false })
    presses.reset()
    for (let i = 0; i < 9; i++) expect(presses.press().done).toBe(false)
    expect(presses.press().done).toBe(true)
  })
})

describe('changed keys of a save', () => {
  it.each([
    ['nothing changed', { a: 1, b: 'x' }, { a: 1, b: 'x' }, {}],
    ['one value', { a: 1, b: 'x' }, { a: 2, b: 'x' }, { a: 2 }],
    ['a switch turned off', { on: true }, { on: false }, { on: false }],
    ['equal lists', { l: [{ n: 1 }] }, { l: [{ n: 1 }] }, {}],
    ['a changed list item', { l: [{ n: 1 }] }, { l: [{ n: 2 }] }, { l: [{ n: 2 }] }],
    ['a key not loaded', {}, { c: 'beta' }, { c: 'beta' }],
    ['an undefined edit', { c: 'beta' }, { c: undefined }, {}],
    ['null against a value', { c: 'beta' }, { c: null }, { c: null }],
    ['an object against a list', { l: {} }, { l: [] }, { l: [] }],
  ])('%s', (_what, original, edited, expected) => {
    expect(changedKeys(original, edited)).toEqual(expected)
  })
})

describe('address after login', () => {
  it.each([
    ['a page', '/details', '/details'],
    ['a page with query and hash', '/general?tab=1#x', '/general?tab=1#x'],
    ['the first of a repeated query', ['/about', '/evil'], '/about'],
    ['another origin', '//evil.example/x', null],
    ['a backslash origin', '/\\evil.example', null],
    ['an absolute URL', 'https://evil.example/', null],
    ['a script URL', 'javascript:alert(1)', null],
    ['a control character', '/de\ttails', null],
    ['a blank', '/ /evil.example', null],
    ['the login page', '/login?redirect=/x', null],
    ['the login page with a slash', '/LOGIN/', null],
    ['not a text', 42, null],
    ['empty', '', null],
  ])('%s', (_what, value, expected) => {
    expect(safeRedirect(value)).toBe(expected)
  })
})

describe('section failures', () => {
  it.each([
    [501, 'unavailable'],
    [404, 'unavailable'],
    [503, 'error'],
    [403, 'error'],
    [undefined, 'error'],
  ])('status %s reads as %s', (status, state) => {
    expect(sectionFailure(status ? { response: { status } } : new Error('Network Error'))).toBe(state)
  })
})

const src = resolve(dirname(fileURLToPath(import.meta.url)), '../src')
function vueFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return vueFiles(path)
    return name.endsWith('.vue') ? [path] : []
  })
}

describe('pages', () => {
  it('never turn a text into markup', () => {
    const offenders = vueFiles(src)
      .filter((f) => /v-html|innerHTML|outerHTML|insertAdjacentHTML/.test(readFileSync(f, 'utf8')))
      .map((f) => relative(src, f))
    expect(offenders).toEqual([])
  })
})

describe('navigation', async () => {
  const { navigationItems, navLabelKey } = await import('../src/components/layout/navigation.js')
  const pages = [
    { path: '/login', name: 'login', access: { public: true } },
    { path: '/tools', name: 'tools', access: { any: ['remote-desktop.view'] } },
    { path: '/details', name: 'details', access: { any: ['runtime.status.view', 'device.manage'] }, dashboard: true },
    { path: '/network', name: 'network', access: { any: ['network.manage'] }, dashboard: true },
    { path: '/about', name: 'about', access: { any: ['runtime.status.view'] }, dashboard: true },
    {
      path: '/developer-mode',
      name: 'developer-mode',
      access: { all: ['developer.manage', 'runtime.status.view'] },
      developerMode: true,
      dashboard: true,
    },
    { path: '/forbidden', name: 'forbidden', access: { login: true } },
  ]
  function sessionWith(codes, extra = {}) {
    const can = (c) => codes.includes(c)
    return { loggedIn: true, developerMode: false, can, canAny: (list) => list.some(can), ...extra }
  }
  const names = (session) => navigationItems(pages, session).map((i) => i.name)

  it.each([
    ['nothing without a login', sessionWith(['runtime.status.view'], { loggedIn: false }), []],
    ['the pages of one capability, in table order', sessionWith(['runtime.status.view']), ['details', 'about']],
    ['a page allowed by any of its capabilities', sessionWith(['device.manage']), ['details']],
    ['no page without a capability', sessionWith([]), []],
    [
      'not the developer page while developer mode is off',
      sessionWith(['developer.manage', 'runtime.status.view']),
      ['details', 'about'],
    ],
    [
      'the developer page with every capability and developer mode on',
      sessionWith(['developer.manage', 'runtime.status.view'], { developerMode: true }),
      ['details', 'about', 'developer-mode'],
    ],
    ['not the developer page with only some of its capabilities', sessionWith(['developer.manage'], { developerMode: true }), []],
    ['no page that has no view yet', sessionWith(['network.manage', 'remote-desktop.view']), []],
  ])('offers %s', (_what, session, expected) => {
    expect(names(session)).toEqual(expected)
  })

  it('offers every built page of the real table to a user holding everything', async () => {
    const { PAGES } = await import('../src/router/routes.js')
    const { BUILT_PAGES } = await import('../src/components/layout/navigation.js')
    const all = { loggedIn: true, developerMode: true, can: () => true, canAny: () => true }
    expect(navigationItems(PAGES, all).map((i) => i.name).sort()).toEqual([...BUILT_PAGES].sort())
  })

  it('labels pages with plain catalogue keys that exist', async () => {
    expect(navLabelKey('developer-mode')).toBe('common.nav.developerMode')
    expect(navLabelKey('vnc-gateway')).toBe('common.nav.vncGateway')
    const { BUILT_PAGES } = await import('../src/components/layout/navigation.js')
    const common = JSON.parse(readFileSync(join(src, 'i18n/en-US/common.json'), 'utf8'))
    for (const name of BUILT_PAGES) {
      const key = navLabelKey(name).split('.')[2]
      expect(common.nav[key], name).toBeTypeOf('string')
    }
  })
})
