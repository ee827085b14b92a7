// The interface's own settings, kept in the browser's local storage under
// "zk-runtime-ui-settings": only these (never a token or a password).
// Unreadable, corrupt or wrongly typed settings give the defaults.
import { DEFAULT_LANGUAGE, LANGUAGES } from '../i18n/index.js'

export const UI_SETTINGS_KEY = 'zk-runtime-ui-settings'

export function defaultUiSettings() {
  return { language: DEFAULT_LANGUAGE }
}

export function parseUiSettings(text) {
  const settings = defaultUiSettings()
  if (typeof text !== 'string') return settings
  let value
  try {
    value = JSON.parse(text)
  } catch {
    return settings
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return settings
  if (LANGUAGES.includes(value.language)) settings.language = value.language
  return settings
}

export function loadUiSettings(storage) {
  try {
    return parseUiSettings(storage?.getItem(UI_SETTINGS_KEY))
  } catch {
    return defaultUiSettings()
  }
}

export function saveUiSettings(storage, settings) {
  const value = { ...defaultUiSettings(), ...parseUiSettings(JSON.stringify(settings)) }
  try {
    storage?.setItem(UI_SETTINGS_KEY, JSON.stringify(value))
  } catch {
    // A full or refused storage keeps the settings for this page only.
  }
  return value
}
