import { describe, expect, it } from 'vitest'
import { changedKeys, pick, sameValue } from '../src/views/models/diff.js'
import {
  mayChange,
  ntpError,
  parseServerList,
  portValues,
  portsError,
  requiredCapabilities,
  validRebootTime,
} from '../src/views/models/preferences.js'
import { CERTIFICATES_LINE, LogBuffer, reconnectDelay } from '../src/views/models/logs.js'
import { nearRuntimeRows, runtimeUrl } from '../src/views/models/nearRuntimes.js'
import { wallTimeInput, wallTimeToInstant } from '../src/views/models/clock.js'
import {
  auditUrl,
  clampPage,
  deletedCount,
  groupBody,
  newUserBody,
  passwordResetBody,
  passwordResetPath,
  policiesBody,
  userPatchBody,
} from '../src/views/models/access.js'
import { availableCommands } from '../src/views/models/commands.js'

describe('a save sends only changed keys', () => {
  const original = {
    connectionsEnabled: true,
    webrtcEnabled: false,
    webServerPort: 3000,
    ntpClientServers: ['a.example', 'b.example'],
    rules: [{ ip: '10.0.0.1', mask: 24 }],
  }
  it.each([
    ['nothing touched', { ...original }, {}],
    ['one boolean flipped', { ...original, webrtcEnabled: true }, { webrtcEnabled: true }],
    ['a number changed', { ...original, webServerPort: 3001 }, { webServerPort: 3001 }],
    ['a list re-typed identically', { ...original, ntpClientServers: ['a.example', 'b.example'] }, {}],
    ['a list reordered', { ...original, ntpClientServers: ['b.example', 'a.example'] }, { ntpClientServers: ['b.example', 'a.example'] }],
    ['a record inside a list changed', { ...original, rules: [{ ip: '10.0.0.1', mask: 16 }] }, { rules: [{ ip: '10.0.0.1', mask: 16 }] }],
    ['a key left undefined', { connectionsEnabled: undefined }, {}],
    ['a key the page did not load', { autoRebootEnabled: false }, { autoRebootEnabled: false }],
  ])('%s', (_what, edited, body) => {
    expect(changedKeys(original, edited)).toEqual(body)
  })

  it('limits the body to the keys asked for and copies values', () => {
    const edited = { webrtcEnabled: true, webServerPort: 1, ntpClientServers: ['c'] }
    const body = changedKeys(original, edited, ['webrtcEnabled', 'ntpClientServers'])
    expect(body).toEqual({ webrtcEnabled: true, ntpClientServers: ['c'] })
    edited.ntpClientServers.push('d')
    expect(body.ntpClientServers).toEqual(['c'])
  })

  it('treats null and absent alike and compares records by content', () => {
    expect(sameValue(null, undefined)).toBe(true)
    expect(sameValue({ a: 1, b: [1] }, { b: [1], a: 1 })).toBe(true)
    expect(sameValue([], {})).toBe(false)
    expect(sameValue(0, false)).toBe(false)
  })

  it('loads a detached copy of the edited keys only', () => {
    const source = { ntpClientServers: ['x'], other: 1, gone: null }
    const form = pick(source, ['ntpClientServers', 'gone', 'missing'])
    expect(form).toEqual({ ntpClientServers: ['x'] })
    form.ntpClientServers.push('y')
    expect(source.ntpClientServers).toEqual(['x'])
  })
})

describe('preference capabilities and checks', () => {
  it('demands the capabilities the server demands, sorted, null keys free', () => {
    expect(requiredCapabilities({ webServerPort: 1, connectionsEnabled: true, rpcPort: 2, settingsPassword: null })).toEqual([
      'connections.manage',
      'system-settings.manage',
    ])
    expect(requiredCapabilities({})).toEqual([])
    const can = (c) => c === 'connections.manage'
    expect(mayChange(can, ['webrtcEnabled', 'remoteConsoleEnabled'])).toBe(true)
    expect(mayChange(can, ['webrtcEnabled', 'settingsRequireAuth'])).toBe(false)
    expect(mayChange(can, ['notAKey'])).toBe(false)
  })

  it('shows a stored 0 port as the setup port the status reports', () => {
    const values = portValues(
      { webServerPort: 3000, localWebServerPort: 4000, rpcPort: 0, udpBroadcastPort: 9000 },
      { configuredRpcPort: 42588, configuredUdpBroadcastPort: 8830 },
    )
    expect(values).toEqual({ webServerPort: 3000, localWebServerPort: 4000, rpcPort: 42588, udpBroadcastPort: 9000 })
    expect(portValues(undefined, undefined)).toEqual({})
    // Web servers started on a chosen port (stored 0) show where they listen.
    expect(
      portValues({ webServerPort: 0, localWebServerPort: 0 }, { configuredWebServerPort: 0, webServerPort: 8080, localWebServerPort: 4100 }),
    ).toEqual({ webServerPort: 8080, localWebServerPort: 4100 })
  })

  it.each([
    [{ webServerPort: 3000, localWebServerPort: 4000, rpcPort: 42588, udpBroadcastPort: 8830 }, null],
    [{ webServerPort: 3000, localWebServerPort: 4000, rpcPort: 42588, udpBroadcastPort: 3000 }, null],
    [{ webServerPort: 0 }, 'settings.portRange'],
    [{ webServerPort: 65536 }, 'settings.portRange'],
    [{ webServerPort: 3000.5 }, 'settings.portRange'],
    [{ webServerPort: '' }, 'settings.portRange'],
    [{ webServerPort: 3000, localWebServerPort: 3000 }, 'settings.portsDistinct'],
    [{ webServerPort: 3000, localWebServerPort: 4000, rpcPort: 4000 }, 'settings.portsDistinct'],
    [{ webServerPort: 3000, localWebServerPort: 4000, rpcPort: 3000 }, 'settings.portsDistinct'],
  ])('ports %j → %s', (values, key) => {
    expect(portsError(values)?.key ?? null).toBe(key)
  })

  it.each([
    ['01:00', true],
    ['23:59', true],
    ['00:00', true],
    ['24:00', false],
    ['1:00', false],
    ['12:60', false],
    ['12:00 ', false],
    [undefined, false],
  ])('reboot time %j valid: %s', (text, ok) => {
    expect(validRebootTime(text)).toBe(ok)
  })

  it('reads a typed NTP server list and checks it like the runtime', () => {
    expect(parseServerList(' a.example, b.example\n a.example ;[::1] ')).toEqual(['a.example', 'b.example', '[::1]'])
    expect(parseServerList('')).toEqual([])
    expect(ntpError('manual-servers', [])).toBe('general.ntpNeedsServer')
    expect(ntpError('auto', [])).toBeNull()
    expect(ntpError('Auto', [])).toBe('general.ntpModeInvalid')
    expect(ntpError('manual-servers', Array.from({ length: 17 }, (_, i) => `s${i}`))).toBe('general.ntpTooMany')
  })
})

describe('log view', () => {
  const line = (id, message, replace = false) => ({ id, timestamp: '2026-01-01T00:00:00Z', message, replace })
  const console1 = (l) => JSON.stringify({ type: 'console', logs: [l] })

  it('starts from the snapshot, appends live lines and redraws a replaced line', () => {
    const log = new LogBuffer()
    log.apply(JSON.stringify([line(1, 'one'), line(2, 'two')]))
    log.apply(console1(line(3, 'progress 10%')))
    log.apply(console1(line(3, 'progress 90%', true)))
    log.apply(console1(line(4, 'four')))
    expect(log.lines.map((l) => l.message)).toEqual(['one', 'two', 'progress 90%', 'four'])
    const keys = log.lines.map((l) => l.key)
    expect(new Set(keys).size).toBe(keys.length)
  })

  it('appends a replacement whose line is no longer held', () => {
    const log = new LogBuffer()
    log.apply(console1(line(9, 'late', true)))
    expect(log.lines.map((l) => l.message)).toEqual(['late'])
  })

  it('replaces its lines with a new snapshot after a reconnect', () => {
    const log = new LogBuffer()
    log.apply(JSON.stringify([line(1, 'a')]))
    log.apply(console1(line(2, 'b')))
    log.apply(JSON.stringify([line(1, 'a'), line(2, 'b'), line(3, 'c')]))
    expect(log.lines.map((l) => l.id)).toEqual([1, 2, 3])
  })

  it('keeps at most the newest lines', () => {
    const log = new LogBuffer(5)
    log.apply(JSON.stringify(Array.from({ length: 8 }, (_, i) => line(i, `l${i}`))))
    for (let i = 8; i < 12; i++) log.apply(console1(line(i, `l${i}`)))
    expect(log.lines.map((l) => l.message)).toEqual(['l7', 'l8', 'l9', 'l10', 'l11'])
  })

  it('adds the certificate line, reports the clock and ignores what it cannot read', () => {
    const log = new LogBuffer()
    expect(log.apply('{"type":"certificatesGenerated"}')).toEqual({ certificates: true })
    expect(log.lines.at(-1).message).toBe(CERTIFICATES_LINE)
    expect(log.apply('{"type":"time","dateAndTime":"2026-12-16T10:00:00"}')).toEqual({ time: '2026-12-16T10:00:00' })
    for (const bad of ['not json', 'null', '7', '{"type":"console","logs":"x"}', '{"type":"other"}']) {
      expect(log.apply(bad)).toEqual({ ignored: true })
    }
    log.apply(console1(null))
    log.apply(JSON.stringify({ type: 'console', logs: [{ id: 'x', message: 5 }] }))
    expect(log.lines.at(-1)).toMatchObject({ id: null, message: '5' })
  })

  it('keeps markup in a line as plain text', () => {
    const log = new LogBuffer()
    log.apply(console1(line(1, '<img src=x onerror=alert(1)>')))
    expect(log.lines[0].message).toBe('<img src=x onerror=alert(1)>')
  })

  it.each([
    [0, 1000],
    [1, 2000],
    [4, 16000],
    [5, 30000],
    [100, 30000],
    [-3, 1000],
  ])('reconnect attempt %i waits %i ms', (attempt, ms) => {
    expect(reconnectDelay(attempt)).toBe(ms)
  })
})

describe('nearby runtimes', () => {
  it.each([
    ['192.168.1.20', 3000, false, 'http://192.168.1.20:3000/'],
    ['10.0.0.1', '443', true, 'https://10.0.0.1:443/'],
    ['fe80::1', 3000, true, 'https://[fe80::1]:3000/'],
    ['2001:DB8::1', 3000, false, 'http://[2001:db8::1]:3000/'],
    ['fe80::1%eth0', 3000, false, null],
    ['256.1.1.1', 3000, false, null],
    ['01.2.3.4', 3000, false, null],
    ['evil.example/x', 3000, false, null],
    ['javascript:alert(1)', 3000, false, null],
    ['1.2.3.4', 0, false, null],
    ['1.2.3.4', 70000, false, null],
    ['1.2.3.4', '80/evil', false, null],
    ['1.2.3.4', 80.5, false, null],
    ['1.2.3.4@evil.example', 80, false, null],
  ])('%s port %j secure %s → %s', (ip, port, secure, url) => {
    expect(runtimeUrl(ip, port, secure)).toBe(url)
  })

  it('lists runtimes with links from their addresses only, texts kept as sent', () => {
    const { rows, searching } = nearRuntimeRows({
      searching: true,
      nearRuntimes: {
        12: {
          id: 12,
          hostname: '<b>host</b>',
          version: '1.2.3',
          webServerPort: 3000,
          sslEnabled: true,
          networkInterfaces: {
            eth0: { '192.168.1.5/24': { ip: '192.168.1.5', mask: 24 }, dup: { ip: '192.168.1.5', mask: 24 } },
            wlan0: { a: { ip: '10.1.1.1', mask: 8, verified: true }, b: { ip: 'http://x', mask: 1 } },
          },
        },
        3: { id: 3, hostname: 'b', webServerPort: 'x', networkInterfaces: { eth0: { a: { ip: '1.1.1.1' } } } },
        bad: null,
      },
    })
    expect(searching).toBe(true)
    expect(rows.map((r) => r.id)).toEqual(['3', '12'])
    expect(rows[0].links).toEqual([])
    expect(rows[1].hostname).toBe('<b>host</b>')
    expect(rows[1].links.map((l) => l.href)).toEqual(['https://10.1.1.1:3000/', 'https://192.168.1.5:3000/'])
  })

  it('copes with no search yet', () => {
    expect(nearRuntimeRows({ nearRuntimes: null, searching: false })).toEqual({ rows: [], searching: false })
    expect(nearRuntimeRows(undefined)).toEqual({ rows: [], searching: false })
  })
})

describe('device clock', () => {
  it.each([
    ['2026-03-05T14:07', 'UTC', '2026-03-05T14:07:00Z'],
    ['2026-01-15T12:00:30', 'Europe/Rome', '2026-01-15T11:00:30Z'],
    ['2026-07-15T12:00', 'Europe/Rome', '2026-07-15T10:00:00Z'],
    ['2026-07-15T12:00', 'America/New_York', '2026-07-15T16:00:00Z'],
    ['2026-02-30T12:00', 'UTC', null],
    ['2026-13-01T12:00', 'UTC', null],
    ['yesterday', 'UTC', null],
  ])('%s in %s → %s', (wall, zone, instant) => {
    expect(wallTimeToInstant(wall, zone)).toBe(instant)
  })

  it('fills the input from the reported wall time', () => {
    expect(wallTimeInput('2024-03-05T14:07:09')).toBe('2024-03-05T14:07')
    expect(wallTimeInput('')).toBe('')
    expect(wallTimeInput(undefined)).toBe('')
  })
})

describe('access management bodies', () => {
  const codes = ['vpn.use', 'audit.view']

  it('always sends displayName, enabled and permissions in a user PATCH', () => {
    const user = { id: 'u1', username: 'ann', displayName: 'Ann', enabled: true, permissions: { 'vpn.use': true } }
    expect(userPatchBody(user, { displayName: ' Ann ', enabled: true, permissions: { 'vpn.use': true } }, codes)).toEqual({
      displayName: 'Ann',
      enabled: true,
      permissions: { 'vpn.use': true },
    })
    expect(userPatchBody(user, { displayName: 'Ann', enabled: false, permissions: {} }, codes)).toEqual({
      displayName: 'Ann',
      enabled: false,
      permissions: {},
    })
  })

  it('sends the group with a permission mode only when it changes', () => {
    const user = { id: 'u1', groupId: 'g1', permissions: {} }
    const form = { displayName: '', enabled: true, permissions: { 'vpn.use': false, 'x.unknown': true, 'audit.view': 'yes' } }
    expect(userPatchBody(user, { ...form, groupId: 'g1' }, codes)).not.toHaveProperty('groupId')
    expect(userPatchBody(user, { ...form, groupId: 'g2' }, codes)).toEqual({
      displayName: '',
      enabled: true,
      permissions: { 'vpn.use': false },
      groupId: 'g2',
      permissionMode: 'keep',
    })
    expect(userPatchBody(user, { ...form, groupId: '', permissionMode: 'clear' }, codes)).toMatchObject({ groupId: '', permissionMode: 'clear' })
  })

  it('builds create and group bodies', () => {
    expect(newUserBody({ username: ' Bob ', displayName: 'Bob', password: ' p w ', permissions: { 'vpn.use': true } }, codes)).toEqual({
      username: 'Bob',
      displayName: 'Bob',
      password: ' p w ',
      permissions: { 'vpn.use': true },
    })
    expect(newUserBody({ username: 'c', password: 'x', groupId: 'g' }, codes)).toMatchObject({ groupId: 'g', permissions: {} })
    expect(groupBody({ name: ' Ops ', permissions: { 'audit.view': true } }, codes)).toEqual({
      name: 'Ops',
      description: '',
      permissions: { 'audit.view': true },
    })
  })

  it('puts only the policies whose public flag changed', () => {
    const original = [
      { capability: 'vpn.use', public: false, locked: false },
      { capability: 'runtime.status.view', public: true, locked: false },
    ]
    expect(policiesBody(original, original)).toEqual({ policies: [] })
    expect(
      policiesBody(original, [
        { capability: 'vpn.use', public: true },
        { capability: 'runtime.status.view', public: true },
        { capability: 'not.loaded', public: true },
      ]),
    ).toEqual({ policies: [{ capability: 'vpn.use', public: true }] })
  })

  it('pages the audit log inside its bounds', () => {
    expect(clampPage(0, 3)).toBe(1)
    expect(clampPage(5, 3)).toBe(3)
    expect(clampPage(2, 0)).toBe(1)
    expect(auditUrl(2)).toBe('/access-control/audit?page=2&pageSize=25')
    expect(auditUrl(-1, 10)).toBe('/access-control/audit?page=1&pageSize=10')
  })

  it.each([
    ['a plain id', 'u1', ' pass word ', '/access-control/users/u1/password', { password: ' pass word ' }],
    ['an id with a slash and a query', 'a/../b?x=1', 'p', '/access-control/users/a%2F..%2Fb%3Fx%3D1/password', { password: 'p' }],
    ['no password typed', 'u2', undefined, '/access-control/users/u2/password', { password: '' }],
    ['a non-text value', 'u3', 42, '/access-control/users/u3/password', { password: '' }],
  ])('resets a password for %s', (_what, id, password, path, body) => {
    expect(passwordResetPath(id)).toBe(path)
    expect(passwordResetBody(password)).toEqual(body)
  })

  it.each([
    [{ deleted: 12 }, 12],
    [{ deleted: 0 }, 0],
    [{ deleted: -1 }, 0],
    [{ deleted: '3' }, 0],
    [{ deleted: 1.5 }, 0],
    [null, 0],
    ['<html>', 0],
  ])('counts the events a clear removed from %j', (reply, count) => {
    expect(deletedCount(reply)).toBe(count)
  })
})

describe('service commands', () => {
  it.each([
    ['every right, service installed', ['runtime-service.manage', 'system.reboot'], { serviceExists: true }, ['uninstallService', 'restart', 'reboot', 'generateCertificates']],
    ['every right, no service', ['runtime-service.manage', 'system.reboot'], { serviceExists: false }, ['installService', 'restart', 'reboot', 'generateCertificates']],
    ['service state unknown', ['runtime-service.manage'], undefined, ['installService', 'uninstallService', 'restart', 'generateCertificates']],
    ['reboot only', ['system.reboot'], { serviceExists: true }, ['reboot']],
    ['no right', ['network-discovery.view'], {}, []],
  ])('%s', (_what, held, general, types) => {
    const can = (c) => held.includes(c)
    expect(availableCommands(can, general).map((c) => c.type)).toEqual(types)
  })
})
