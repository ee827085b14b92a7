// The two message catalogues, en-US and it-IT, each its own bundle loaded on
// demand. A catalogue is the union of its area files (one per page or
// part of the interface); both languages have the same keys.
import { createI18n } from 'vue-i18n'

export const LANGUAGES = ['en-US', 'it-IT']
export const DEFAULT_LANGUAGE = 'en-US'

const loaders = {
  'en-US': () => import('./en-US/index.js'),
  'it-IT': () => import('./it-IT/index.js'),
}

export function createAppI18n(language) {
  return createI18n({
    legacy: false,
    locale: LANGUAGES.includes(language) ? language : DEFAULT_LANGUAGE,
    fallbackLocale: DEFAULT_LANGUAGE,
    messages: {},
  })
}

export async function loadCatalogue(i18n, language) {
  const lang = LANGUAGES.includes(language) ? language : DEFAULT_LANGUAGE
  const mod = await loaders[lang]()
  i18n.global.setLocaleMessage(lang, mod.default)
  i18n.global.locale.value = lang
  return lang
}
