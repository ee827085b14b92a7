// Page logic of the login, about, developer-mode and details pages, and a
// check over every page that no device text can become markup.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { parseRetryAfter, retryAfterOf, MAX_RETRY_AFTER_SECONDS } from '../src/views/lib/retryAfter.js'
import { createLogoPresses } from '../src/views/lib/logoPresses.js'
import { changedKeys } from '../src/views/lib/changedKeys.js'
import { safeRedirect } from '../src/views/lib/redirect.js'
import { sectionFailure } from '../src/views/lib/sectionState.js'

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
