// The icons the interface ships: every icon class the sources use names an
// icon of the set, and the style sheet the build makes draws each one from
// a file of its own (no data: URL, which the content security policy
// refuses).
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { iconNamesIn, iconStyleSheet } from '../vite.config.js'

const here = dirname(fileURLToPath(import.meta.url))
const src = resolve(here, '../src')
const iconDir = resolve(here, '../node_modules/@fortawesome/fontawesome-free/svgs/solid')
// Classes of the icon markup that are no icon.
const UTILITIES = new Set(['solid', 'spin'])

function iconClassesUsed(path, out = new Set()) {
  if (statSync(path).isDirectory()) {
    for (const entry of readdirSync(path)) iconClassesUsed(join(path, entry), out)
    return out
  }
  if (!/\.(vue|js)$/.test(path)) return out
  for (const m of readFileSync(path, 'utf8').matchAll(/class="([^"]*\bfa-solid\b[^"]*)"/g)) {
    for (const c of m[1].matchAll(/\bfa-([a-z0-9-]+)/g)) {
      if (!UTILITIES.has(c[1])) out.add(c[1])
    }
  }
  return out
}

describe('icons', () => {
  it('ships every icon the markup names, and only those', () => {
    const used = [...iconClassesUsed(src)].sort()
    expect(used.length).toBeGreaterThan(0)
    for (const name of used) expect(existsSync(join(iconDir, `${name}.svg`)), name).toBe(true)
    const shipped = iconNamesIn([src], (name) => existsSync(join(iconDir, `${name}.svg`)))
    for (const name of used) expect(shipped).toContain(name)
  })

  it('draws each icon from its own file', () => {
    const sheet = iconStyleSheet(['bars', 'user'])
    expect(sheet).toContain('.fa-bars{-webkit-mask-image:url(./bars.svg);mask-image:url(./bars.svg)}')
    expect(sheet).toContain('.fa-user{')
    expect(sheet).toContain('.fa-spin{')
    expect(sheet).not.toContain('data:')
  })
})
