// What the interface tells the user: server errors in its language, the
// log view's levels and filter, the registration's latest failure, the
// capability labels, the reason a command cannot run, and what the live
// regions read out.
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { displayError, TRANSLATED_SERVER_TEXTS } from '../src/api/client.js'
import en from '../src/i18n/en-US/index.js'
import it_ from '../src/i18n/it-IT/index.js'
import { filterLines, latestRegistrationError, linesAsText, parseLevel } from '../src/views/models/logLevels.js'
import { CAPABILITY_AREAS, capabilityKey, describeCapability, groupCapabilities } from '../src/views/models/capabilities.js'
import { COMMANDS, unavailableReason } from '../src/views/models/commands.js'
import { announcement } from '../src/components/layout/announce.js'
import { wallClock } from '../src/views/models/format.js'

function translator(language) {
  const i18n = createI18n({ legacy: false, locale: language, fallbackLocale: 'en-US', messages: { 'en-US': en, 'it-IT': it_ } })
  return { t: i18n.global.t, te: i18n.global.te }
}

function httpError(status, data, url = '/access-control/groups/g1') {
  return { isAxiosError: true, code: 'ERR_BAD_REQUEST', config: { url }, response: { status, data } }
}

describe('server errors in the interface language', () => {
  const { t } = translator('it-IT')
  it.each([
    ['a code with a fixed sentence is translated', httpError(409, { code: 'ERR_GROUP_IN_USE', message: 'Unable to change local group' }), { code: 'ERR_GROUP_IN_USE', message: 'Il gruppo ha ancora dei membri e non può essere rimosso.' }],
    ['a wrong login', httpError(401, { code: 'ERR_INVALID_CREDENTIALS', message: 'Invalid username or password' }, '/auth/login'), { code: 'ERR_INVALID_CREDENTIALS', message: 'Nome utente o password errati.' }],
    ['the same code with another sentence', httpError(401, { code: 'ERR_INVALID_CREDENTIALS', message: 'Current password is invalid' }, '/auth/change-password'), { code: 'ERR_INVALID_CREDENTIALS', message: 'La password attuale è errata.' }],
    ['a known code with advice of its own keeps it', httpError(403, { code: 'ERR_PASSWORD_CHANGE_LOCAL_ONLY', message: 'Replace the default password locally or use recovery' }), { code: 'ERR_PASSWORD_CHANGE_LOCAL_ONLY', message: 'Replace the default password locally or use recovery' }],
    ['a sentence under another code is not taken', httpError(400, { code: 'ERR_X', message: 'Permission denied' }), { code: 'ERR_X', message: 'Permission denied' }],
    ['a code whose text carries the reason keeps the text', httpError(400, { code: 'ERR_USER_CREATE', message: 'username already exists' }), { code: 'ERR_USER_CREATE', message: 'username already exists' }],
    ['an unknown code keeps the text', httpError(400, { code: 'ERR_SOMETHING_NEW', message: 'Something new' }), { code: 'ERR_SOMETHING_NEW', message: 'Something new' }],
    ['a server fault reads "request failed" in the language', httpError(500, { code: 'ERR_ACCESS_CONTROL', message: 'Unable to list users' }), { code: 'ERR_RUNTIME_REQUEST_FAILED', message: 'Richiesta non riuscita' }],
    ['an unshowable text is never shown, translated or not', httpError(400, { code: 'ERR_INVALID_REQUEST', message: 'at /usr/lib/x.so:12' }), { code: 'ERR_RUNTIME_REQUEST_FAILED', message: 'Richiesta non riuscita' }],
  ])('%s', (_what, error, shown) => {
    expect(displayError(error, t)).toEqual(shown)
  })

  it('keeps the server text without a translation function', () => {
    expect(displayError(httpError(409, { code: 'ERR_GROUP_IN_USE', message: 'Unable to change local group' }))).toEqual({
      code: 'ERR_GROUP_IN_USE',
      message: 'Unable to change local group',
    })
  })

  it('has a sentence for every translated server text in both languages', () => {
    for (const language of ['en-US', 'it-IT']) {
      const { te } = translator(language)
      for (const [code, , key] of TRANSLATED_SERVER_TEXTS) expect(te(`common.errors.server.${key}`, language), `${language} ${code}`).toBe(true)
    }
  })
})

describe('log lines', () => {
  it.each([
    ['lumora::app::App::registerDevice:245  error:  Could not resolve host: cloud.invalid\n', 'error', 'Could not resolve host: cloud.invalid'],
    ['2026/12/18 03:30:00 lumora::webserver::replyRequestError:192  info:  The device is not logged yet', 'info', 'The device is not logged yet'],
    ['f:1  debug:  details', 'debug', 'details'],
    ['a line without a label', 'info', 'a line without a label'],
    ['someone typed error: here', 'info', 'someone typed error: here'],
  ])('%s → %s', (message, level, text) => {
    expect(parseLevel(message)).toEqual({ level, text })
  })

  const lines = [
    { key: 1, timestamp: 't1', message: 'f:1  info:  Starting web server' },
    { key: 2, timestamp: 't2', message: 'f:2  error:  Could not resolve host' },
    { key: 3, timestamp: 't3', message: 'f:3  debug:  poll' },
  ]

  it.each([
    ['every level and no text', { levels: ['debug', 'info', 'error'], text: '' }, [1, 2, 3]],
    ['errors only', { levels: ['error'], text: '' }, [2]],
    ['text in any letter case', { levels: ['debug', 'info', 'error'], text: '  RESOLVE ' }, [2]],
    ['text and level that do not meet', { levels: ['info'], text: 'resolve' }, []],
    ['no level', { levels: [], text: '' }, []],
  ])('filter: %s', (_what, filter, keys) => {
    expect(filterLines(lines, filter).map((l) => l.key)).toEqual(keys)
  })

  it('downloads the shown lines one a line, time first', () => {
    expect(linesAsText(lines.slice(0, 2))).toBe('t1 f:1  info:  Starting web server\nt2 f:2  error:  Could not resolve host\n')
    expect(linesAsText([])).toBe('')
  })

  it.each([
    ['the reason after a failed registration', ['x:1  info:  Error during register of the device', 'x:2  error:  Could not resolve host: c.example'], 'Could not resolve host: c.example'],
    ['the latest of several', ['a:1  info:  Error during register of the device', 'a:2  error:  first', 'a:1  info:  Error during register of the device', 'a:2  error:  second'], 'second'],
    ['an error line that follows no failed attempt', ['b:1  error:  the test build has no time service'], null],
    ['nothing once an attempt succeeded', ['a:1  info:  Error during register of the device', 'a:2  error:  first', 'a:3  info:  Device registered successfully'], null],
    ['a failed login of the device too', ['a:1  info:  Error during login of the device', 'a:2  error:  refused'], 'refused'],
  ])('registration: %s', (_what, messages, text) => {
    const found = latestRegistrationError(messages.map((message, i) => ({ message, timestamp: `t${i}` })))
    expect(found?.text ?? null).toBe(text)
  })
})

describe('capabilities', () => {
  // The runtime's capability table, in its order.
  const TABLE = [
    'runtime.status.view', 'vpn.use', 'remote-desktop.view', 'remote-desktop.control', 'file-transfer.read',
    'file-transfer.write', 'vnc-gateway.use', 'vnc-generic.use', 'rdp-gateway.use', 'web-bookmark.use',
    'network-discovery.view', 'remote-console.use', 'task-manager.view', 'task-manager.control', 'runtime-logs.view',
    'network-proxy.ad-hoc', 'connections.disconnect', 'runtime-update.manage', 'device.manage', 'connections.manage',
    'network.manage', 'routing.manage', 'connection-resources.manage', 'system-settings.manage',
    'runtime-service.manage', 'system.reboot', 'developer.manage', 'access-control.manage', 'audit.view',
  ]

  it('puts each of the 29 codes in exactly one area', () => {
    const placed = CAPABILITY_AREAS.flatMap((a) => a.codes)
    expect(placed.length).toBe(new Set(placed).size)
    expect([...placed].sort()).toEqual([...TABLE].sort())
    expect(groupCapabilities(TABLE).some((g) => g.area === 'other')).toBe(false)
  })

  it('gives every code a label and a description in both languages, and every area a name', () => {
    for (const language of ['en-US', 'it-IT']) {
      const { t, te } = translator(language)
      for (const code of TABLE) {
        const d = describeCapability(code, t, te)
        expect(d.label, `${language} ${code}`).not.toBe(code)
        expect(d.description, `${language} ${code}`).not.toBe('')
      }
      for (const { area } of [...CAPABILITY_AREAS, { area: 'other' }]) expect(te(`capabilities.area.${area}`, language)).toBe(true)
    }
  })

  it('shows an unknown code by itself under "other", after the known areas', () => {
    const { t, te } = translator('en-US')
    const groups = groupCapabilities(['audit.view', 'future.thing', 'vpn.use'])
    expect(groups).toEqual([
      { area: 'network', codes: ['vpn.use'] },
      { area: 'access', codes: ['audit.view'] },
      { area: 'other', codes: ['future.thing'] },
    ])
    expect(describeCapability('future.thing', t, te)).toEqual({ code: 'future.thing', label: 'future.thing', description: '' })
    expect(capabilityKey('network-proxy.ad-hoc')).toBe('network_proxy_ad_hoc')
  })
})

describe('commands this build cannot run', () => {
  const restart = COMMANDS.find((c) => c.type === 'restart')
  it.each([
    ['a runtime without a restarter', { restartAvailable: false }, 'general.unavailable.restart'],
    ['a runtime that can restart', { restartAvailable: true }, ''],
    ['a runtime that does not say', {}, ''],
  ])('restart on %s', (_what, general, reason) => {
    expect(unavailableReason(restart, general)).toBe(reason)
  })

  it('has no reason for the other commands', () => {
    for (const c of COMMANDS.filter((c) => c.type !== 'restart')) expect(unavailableReason(c, { restartAvailable: false })).toBe('')
  })
})

describe('live regions', () => {
  const element = (text, ...classes) => ({ textContent: text, classList: { contains: (c) => classes.includes(c) } })
  it.each([
    ['an error is urgent', element(' Wrong\n  password ', 'message', 'error'), { text: 'Wrong password', urgent: true }],
    ['"Saved." is polite', element('Saved.', 'message', 'ok'), { text: 'Saved.', urgent: false }],
    ['an empty message says nothing', element('  ', 'message', 'info'), null],
  ])('%s', (_what, el, said) => {
    expect(announcement(el)).toEqual(said)
  })
})

describe('the general page time format', () => {
  it.each([
    ['a log time with nanoseconds and an offset', '2024-05-01T10:00:00.123456789+02:00', '2024-05-01T10:00:00'],
    ['the device clock as sent', '2026-12-16T10:00:00', '2026-12-16T10:00:00'],
    ['a UTC time', '2026-12-16T09:00:00Z', '2026-12-16T09:00:00'],
    ['the zero time', '0001-01-01T00:00:00Z', ''],
    ['no time', '', ''],
    ['a text that is no time', 'soon', 'soon'],
  ])('%s', (_what, text, shown) => {
    expect(wallClock(text)).toBe(shown)
  })
})

describe('contrast of coloured controls', () => {
  const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../src/styles/main.css'), 'utf8')
  const layout = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../src/components/AppLayout.vue'), 'utf8')
  const vars = Object.fromEntries([...css.matchAll(/--([\w-]+):\s*(#[0-9a-fA-F]{6})/g)].map((m) => [m[1], m[2]]))
  const resolve = (value) => (value.startsWith('var(') ? vars[value.slice(6, -1)] : value)
  const luminance = (hex) => {
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
    return 0.2126 * r + 0.7152 * g + 0.0722 * b
  }
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p)
    return (x + 0.05) / (y + 0.05)
  }
  // Each rule that puts a background under a text colour.
  const pairs = (text) =>
    [...text.matchAll(/([^{}]+)\{([^}]*background:\s*([^;]+);[^}]*\bcolor:\s*([^;]+);[^}]*)\}/g)]
      .map((m) => ({ rule: m[1].trim(), background: resolve(m[3].trim()), color: resolve(m[4].trim()) }))
      .filter((p) => /^#[0-9a-fA-F]{6}$/.test(p.background ?? '') && /^#[0-9a-fA-F]{3,6}$/.test(p.color ?? ''))
  const full = (hex) => (hex.length === 4 ? `#${[...hex.slice(1)].map((c) => c + c).join('')}` : hex)

  it('keeps text on coloured buttons and the chosen page at 4.5:1 or more', () => {
    const checked = [...pairs(css), ...pairs(layout)].filter((p) => /btn\.(primary|danger)|router-link-active/.test(p.rule))
    expect(checked.map((p) => p.rule)).toEqual(expect.arrayContaining(['.btn.primary', '.btn.danger']))
    for (const p of checked) expect(ratio(p.background, full(p.color)), p.rule).toBeGreaterThanOrEqual(4.5)
  })

  it('keeps links readable on the panels', () => {
    expect(ratio(vars.link, vars.panel)).toBeGreaterThanOrEqual(4.5)
    expect(ratio(vars.link, vars.bg)).toBeGreaterThanOrEqual(4.5)
  })
})
