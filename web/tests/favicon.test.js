import { describe, expect, it } from 'vitest'
import { DARK_ICON, followColourScheme, LIGHT_ICON } from '../src/startup/favicon.js'

function fakePage(dark) {
  const attrs = { href: DARK_ICON }
  const listeners = []
  const query = { matches: dark, addEventListener: (_type, fn) => listeners.push(fn) }
  return {
    attrs,
    flip(to) {
      query.matches = to
      listeners.forEach((fn) => fn())
    },
    doc: { querySelector: () => ({ setAttribute: (k, v) => (attrs[k] = v) }) },
    win: { matchMedia: () => query },
  }
}

describe('page icon', () => {
  it('takes the light icon on a dark scheme and follows a change', () => {
    const page = fakePage(true)
    followColourScheme(page.doc, page.win)
    expect(page.attrs.href).toBe(LIGHT_ICON)
    page.flip(false)
    expect(page.attrs.href).toBe(DARK_ICON)
  })

  it('leaves a page without the marked icon or without matchMedia alone', () => {
    expect(() => followColourScheme({ querySelector: () => null }, {})).not.toThrow()
    expect(() => followColourScheme(undefined, undefined)).not.toThrow()
  })
})
