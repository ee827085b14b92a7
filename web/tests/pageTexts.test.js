// The texts of the general, security, settings and access-control pages:
// both languages carry the same keys, every key the pages ask for exists,
// no text holds a character the message compiler would read as syntax, and
// no page of this group renders markup from data.
import { readFileSync, readdirSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { COMMANDS } from '../src/views/models/commands.js'
import { NTP_MODES, PORT_KEYS } from '../src/views/models/preferences.js'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../src')
const AREAS = { general: 'general', security: 'security', settings: 'settings', access: 'access' }

function flatten(value, prefix = '', out = {}) {
  for (const [key, v] of Object.entries(value)) {
    const path = prefix ? `${prefix}.${key}` : key
    if (v !== null && typeof v === 'object') flatten(v, path, out)
    else out[path] = v
  }
  return out
}

function catalogue(lang) {
  const out = {}
  for (const area of Object.keys(AREAS)) {
    const json = JSON.parse(readFileSync(join(root, 'i18n', lang, `${area}.json`), 'utf8'))
    Object.assign(out, flatten(json, area))
  }
  return out
}

function sources() {
  const files = []
  for (const dir of ['components/general', 'components/settings', 'components/access', 'views/models']) {
    for (const name of readdirSync(join(root, dir))) files.push(join(root, dir, name))
  }
  for (const view of ['GeneralView', 'SecurityView', 'SettingsView', 'AccessControlView']) {
    files.push(join(root, 'views', `${view}.vue`))
  }
  return files.map((file) => ({ file, text: readFileSync(file, 'utf8') }))
}

const en = catalogue('en-US')
const it_ = catalogue('it-IT')

describe('texts of the general, security, settings and access pages', () => {
  it('has the same keys in both languages, none empty', () => {
    expect(Object.keys(it_).sort()).toEqual(Object.keys(en).sort())
    for (const [key, text] of [...Object.entries(en), ...Object.entries(it_)]) {
      expect(typeof text === 'string' && text.trim() !== '', key).toBe(true)
    }
  })

  it('holds every key the pages ask for', () => {
    const used = new Set()
    for (const { text } of sources()) {
      for (const m of text.matchAll(/['`]((?:general|security|settings|access)\.[A-Za-z.]+)['`]/g)) used.add(m[1])
    }
    for (const c of COMMANDS) for (const part of ['command', 'confirm', 'done']) used.add(`general.${part}.${c.type}`)
    for (const mode of NTP_MODES) used.add(`general.ntpModes.${mode}`)
    for (const state of ['connecting', 'open', 'closed']) used.add(`general.logsState.${state}`)
    for (const key of PORT_KEYS) used.add(`settings.${key}`)
    const missing = [...used].filter((key) => !(key in en))
    expect(missing).toEqual([])
  })

  it('uses no character the message compiler treats as syntax', () => {
    for (const [key, text] of [...Object.entries(en), ...Object.entries(it_)]) {
      expect(/[@|$]/.test(text), key).toBe(false)
      const placeholders = text.match(/\{[^}]*\}/g) ?? []
      for (const p of placeholders) expect(/^\{[a-z]+\}$/i.test(p), `${key}: ${p}`).toBe(true)
    }
  })

  it('never renders markup from data', () => {
    for (const { file, text } of sources()) {
      expect(/v-html|innerHTML|insertAdjacentHTML/.test(text), file).toBe(false)
    }
  })
})
