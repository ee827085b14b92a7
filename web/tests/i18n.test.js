// The two catalogues must offer the same texts: a key missing in one
// language shows its raw name there. Every area file of both languages is
// compared, and every literal key that a page asks for must exist.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { LANGUAGES } from '../src/i18n/index.js'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const i18nDir = join(root, 'src/i18n')

function leaves(value, prefix = '', out = new Map()) {
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) leaves(v, prefix ? `${prefix}.${k}` : k, out)
  } else {
    out.set(prefix, value)
  }
  return out
}

function areaFiles(language) {
  return readdirSync(join(i18nDir, language))
    .filter((f) => f.endsWith('.json'))
    .sort()
}

function catalogue(language) {
  const all = {}
  for (const file of areaFiles(language)) {
    all[file.replace(/\.json$/, '')] = JSON.parse(readFileSync(join(i18nDir, language, file), 'utf8'))
  }
  return all
}

function filesUnder(dir, ext) {
  const out = []
  for (const name of readdirSync(dir)) {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) out.push(...filesUnder(path, ext))
    else if (name.endsWith(ext)) out.push(path)
  }
  return out
}

// Literal keys of t('…'), $t('…') and te('…') calls; keys built at run time
// cannot be checked here.
function usedKeys(text) {
  const keys = []
  const re = /(?<![\w$.])\$?t[ce]?\(\s*(['"])([^'"`$]+?)\1/g
  for (const m of text.matchAll(re)) keys.push(m[2])
  return keys
}

describe('message catalogues', () => {
  it('have the same area files in every language', () => {
    const [first, ...rest] = LANGUAGES
    for (const language of rest) expect(areaFiles(language)).toEqual(areaFiles(first))
  })

  it('have exactly the same keys in every language, each a non-empty text', () => {
    const [first, ...rest] = LANGUAGES
    const reference = leaves(catalogue(first))
    for (const language of LANGUAGES) {
      const keys = leaves(catalogue(language))
      const notText = [...keys].filter(([, v]) => typeof v !== 'string' || v.trim() === '').map(([k]) => k)
      expect(notText, `${language}: keys without a text`).toEqual([])
    }
    for (const language of rest) {
      const keys = leaves(catalogue(language))
      const missing = [...reference.keys()].filter((k) => !keys.has(k))
      const extra = [...keys.keys()].filter((k) => !reference.has(k))
      expect(missing, `missing in ${language}`).toEqual([])
      expect(extra, `only in ${language}`).toEqual([])
    }
  })

  it('load every area file into the bundle of each language', async () => {
    for (const language of LANGUAGES) {
      const mod = await import(`../src/i18n/${language}/index.js`)
      expect(Object.keys(mod.default).sort()).toEqual(Object.keys(catalogue(language)).sort())
    }
  })

  it('hold every key the pages ask for', () => {
    const known = leaves(catalogue(LANGUAGES[0]))
    const sources = [...filesUnder(join(root, 'src'), '.vue'), ...filesUnder(join(root, 'src'), '.js')]
    const unknown = []
    for (const file of sources) {
      for (const key of usedKeys(readFileSync(file, 'utf8'))) {
        if (!known.has(key)) unknown.push(`${relative(root, file)}: ${key}`)
      }
    }
    expect(unknown).toEqual([])
  })

  it('finds the keys of the usual call forms', () => {
    expect(usedKeys(`{{ t('a.b') }} :x="$t(\"c.d\")" te('e.f') format(x) it('x y') \`\${t(k)}\``)).toEqual([
      'a.b',
      'c.d',
      'e.f',
    ])
  })
})
