// A preferences form saves only what changed, keeps what the user typed
// when the save fails, and starts again from the runtime's values after a
// save that went through.
import { beforeEach, describe, expect, it, vi } from 'vitest'

const calls = []
let reply = async () => ({})
const device = { preferences: {} }
const session = {
  device,
  refreshDevice: vi.fn(async () => {}),
}

vi.mock('../src/api/client.js', () => ({
  post: (url, body) => {
    calls.push({ url, body })
    return reply(url, body)
  },
  displayError: (e) => ({ code: e.code ?? '', message: e.shown ?? 'Request failed' }),
}))
vi.mock('../src/stores/session.js', () => ({ useSessionStore: () => session }))

const { usePreferencesForm } = await import('../src/components/settings/usePreferencesForm.js')

describe('preferences form', () => {
  beforeEach(() => {
    calls.length = 0
    reply = async () => ({})
    device.preferences = { webrtcEnabled: false, remoteConsoleEnabled: true, connectionsEnabled: true }
    session.refreshDevice.mockReset()
    session.refreshDevice.mockImplementation(async () => {})
  })

  it('sends only the changed keys and nothing when nothing changed', async () => {
    const f = usePreferencesForm(['webrtcEnabled', 'remoteConsoleEnabled'])
    f.load()
    expect(f.dirty.value).toBe(false)
    expect(await f.save()).toBe(true)
    expect(calls).toEqual([])
    f.form.webrtcEnabled = true
    expect(f.dirty.value).toBe(true)
    await f.save()
    expect(calls).toEqual([{ url: '/preferences', body: { webrtcEnabled: true } }])
  })

  it('adds write-only values given to the save', async () => {
    const f = usePreferencesForm(['connectionsEnabled'])
    f.load()
    await f.save({ connectionsPassword: 's3cret' })
    expect(calls[0].body).toEqual({ connectionsPassword: 's3cret' })
  })

  it('keeps the input and the error text when the save fails', async () => {
    reply = async () => {
      throw Object.assign(new Error('x'), { shown: 'Invalid NTP configuration' })
    }
    const f = usePreferencesForm(['webrtcEnabled', 'remoteConsoleEnabled'])
    f.load()
    f.form.webrtcEnabled = true
    f.form.remoteConsoleEnabled = false
    expect(await f.save()).toBe(false)
    expect(f.error.value.message).toBe('Invalid NTP configuration')
    expect(f.form).toMatchObject({ webrtcEnabled: true, remoteConsoleEnabled: false })
    expect(f.dirty.value).toBe(true)
    expect(session.refreshDevice).not.toHaveBeenCalled()
  })

  it('reloads from the refreshed status after a save', async () => {
    session.refreshDevice.mockImplementation(async () => {
      device.preferences = { webrtcEnabled: true, remoteConsoleEnabled: true }
    })
    const f = usePreferencesForm(['webrtcEnabled', 'remoteConsoleEnabled'])
    f.load()
    f.form.webrtcEnabled = true
    expect(await f.save()).toBe(true)
    expect(f.saved.value).toBe(true)
    expect(f.dirty.value).toBe(false)
    expect(f.loaded.value).toEqual({ webrtcEnabled: true, remoteConsoleEnabled: true })
  })

  it('counts a save as done when only the status refresh fails', async () => {
    session.refreshDevice.mockImplementation(async () => {
      throw new Error('offline')
    })
    const f = usePreferencesForm(['webrtcEnabled'])
    f.load()
    f.form.webrtcEnabled = true
    expect(await f.save()).toBe(true)
    expect(f.error.value).toBeNull()
    expect(f.dirty.value).toBe(false)
  })
})
