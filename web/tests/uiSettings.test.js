import { describe, expect, it } from 'vitest'
import { loadUiSettings, parseUiSettings, saveUiSettings, UI_SETTINGS_KEY } from '../src/stores/uiSettings.js'

function memoryStorage(initial = {}) {
  const data = { ...initial }
  return {
    data,
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => {
      data[k] = String(v)
    },
  }
}

describe('interface settings', () => {
  it.each([
    ['nothing stored', null, 'en-US'],
    ['not JSON', '{oops', 'en-US'],
    ['an array', '["it-IT"]', 'en-US'],
    ['null', 'null', 'en-US'],
    ['an unknown language', '{"language":"fr-FR"}', 'en-US'],
    ['a wrongly typed language', '{"language":7}', 'en-US'],
    ['Italian', '{"language":"it-IT"}', 'it-IT'],
  ])('%s gives %s', (_what, stored, language) => {
    expect(parseUiSettings(stored).language).toBe(language)
  })

  it('survives a storage that throws and keeps only its own keys', () => {
    const broken = { getItem: () => { throw new Error('denied') }, setItem: () => { throw new Error('full') } }
    expect(loadUiSettings(broken)).toEqual({ language: 'en-US' })
    expect(saveUiSettings(broken, { language: 'it-IT' })).toEqual({ language: 'it-IT' })
    const storage = memoryStorage()
    saveUiSettings(storage, { language: 'it-IT', token: 'secret' })
    expect(JSON.parse(storage.data[UI_SETTINGS_KEY])).toEqual({ language: 'it-IT' })
  })
})
