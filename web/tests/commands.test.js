import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import axios from 'axios'
import { api, displayError } from '../src/api/client.js'
import {
  onRuntimeBack,
  rebootTaskManager,
  sendCommand,
  startUpdate,
  stopReachabilityWait,
  useReachabilityStore,
} from '../src/api/commands.js'

// The runtime as the default client's adapter: `answer(config)` returns
// {status, data} or 'lost' for a connection lost without a reply.
let calls
let answer
let start

function installRuntime() {
  calls = []
  api.defaults.adapter = async (config) => {
    calls.push({ method: config.method, url: config.url, data: config.data, timeout: config.timeout, at: Date.now() - start })
    const reply = await answer(config)
    if (reply === 'lost') throw new axios.AxiosError('Network Error', 'ERR_NETWORK', config, {})
    const response = {
      status: reply.status ?? 200,
      statusText: '',
      headers: {},
      data: reply.data === undefined ? '' : JSON.stringify(reply.data),
      config,
      request: {},
    }
    if (response.status < 300) return response
    throw new axios.AxiosError('failed', 'ERR_BAD_RESPONSE', config, {}, response)
  }
}

const probesOf = (url) => calls.filter((c) => c.url === url)

let backs
let unregister

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  installRuntime()
  start = Date.now()
  backs = 0
  unregister = onRuntimeBack(() => {
    backs += 1
  })
})

afterEach(() => {
  stopReachabilityWait()
  unregister()
  vi.useRealTimers()
})

describe('commands that end the runtime', () => {
  it('polls every 1 s from 1 s, reports unreachable at 45 s, then polls every 5 s and recovers', async () => {
    let upAt = Infinity
    answer = (config) => {
      if (config.url === '/command') return 'lost'
      return Date.now() - start >= upAt ? { data: { csrfToken: 'x'.repeat(32) } } : 'lost'
    }
    const store = useReachabilityStore()
    expect(await sendCommand('restart')).toBeNull()
    expect(store.status).toBe('waiting')
    expect(store.reason).toBe('restart')

    await vi.advanceTimersByTimeAsync(999)
    expect(probesOf('/auth/login')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(44001)
    const early = probesOf('/auth/login')
    expect(early.map((c) => c.at)).toEqual(Array.from({ length: 45 }, (_, i) => (i + 1) * 1000))
    expect(early.every((c) => c.method === 'get' && c.timeout === 3000)).toBe(true)
    expect(store.status).toBe('unreachable')

    upAt = 57000
    await vi.advanceTimersByTimeAsync(15000)
    expect(probesOf('/auth/login').slice(45).map((c) => c.at)).toEqual([50000, 55000, 60000])
    expect(store.status).toBe('ok')
    expect(store.outcome).toBe('back')
    expect(backs).toBe(1)
    // Sent once, never retried.
    expect(probesOf('/command')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(60000)
    expect(probesOf('/auth/login')).toHaveLength(48)
  })

  it('any reply of the runtime ends the wait and reloads the state', async () => {
    answer = (config) => {
      if (config.url === '/command') return { data: { status: 'accepted', command: 'restart' } }
      return Date.now() - start >= 3000 ? { status: 503, data: { code: 'ERR_ACCESS_CONTROL_UNAVAILABLE', message: 'x' } } : 'lost'
    }
    const store = useReachabilityStore()
    expect(await sendCommand('restart')).toEqual({ status: 'accepted', command: 'restart' })
    await vi.advanceTimersByTimeAsync(10000)
    expect(probesOf('/auth/login').map((c) => c.at)).toEqual([1000, 2000, 3000])
    expect(store.status).toBe('ok')
    expect(backs).toBe(1)
  })

  it.each([
    ['restart', 30000, true],
    ['reboot', 30000, true],
    ['installService', 120000, true],
    ['uninstallService', 120000, true],
    ['generateCertificates', 120000, true],
    ['discoverDevices', 30000, false],
    ['editTimezone', 30000, false],
  ])('%s: time-out %i ms, waits for the runtime: %s', async (type, timeout, waits) => {
    answer = () => ({ status: 200 })
    await sendCommand(type, { timezone: 'Europe/Rome', type: 'ignored' })
    const sent = probesOf('/command')
    expect(sent).toHaveLength(1)
    expect(JSON.parse(sent[0].data)).toEqual({ timezone: 'Europe/Rome', type })
    expect(sent[0].timeout).toBe(timeout)
    expect(useReachabilityStore().status).toBe(waits ? 'waiting' : 'ok')
  })

  it('a refused command is thrown and starts no wait', async () => {
    answer = () => ({ status: 500, data: 'Error rebooting system' })
    const error = await sendCommand('reboot').catch((e) => e)
    expect(displayError(error).message).toBe('Request failed')
    expect(useReachabilityStore().status).toBe('ok')
  })

  it('a lost connection counts as accepted only for the commands that cut it', async () => {
    answer = () => 'lost'
    const error = await sendCommand('searchNearRuntimes').catch((e) => e)
    expect(displayError(error).code).toBe('ERR_NETWORK')
    expect(probesOf('/command')).toHaveLength(1)
    await sendCommand('installService')
    expect(useReachabilityStore().status).toBe('waiting')
    expect(useReachabilityStore().reason).toBe('installService')
  })

  it("the task manager's reboot waits like a reboot and copes with a 501", async () => {
    answer = () => ({ status: 501, data: 'Not Implemented' })
    const error = await rebootTaskManager().catch((e) => e)
    expect(displayError(error).message).toBe('Request failed')
    expect(useReachabilityStore().status).toBe('ok')
    answer = () => 'lost'
    await rebootTaskManager()
    expect(probesOf('/task-manager/reboot')).toHaveLength(2)
    expect(useReachabilityStore().status).toBe('waiting')
    expect(useReachabilityStore().reason).toBe('taskManagerReboot')
  })
})

describe('update wait', () => {
  function runtimeWithVersions(versionAt) {
    return (config) => {
      if (config.url === '/update') return 'lost'
      const version = versionAt(Date.now() - start)
      return version === null ? 'lost' : { data: { general: { version } } }
    }
  }

  it('polls "/device" every 1.5 s until the target version answers', async () => {
    answer = runtimeWithVersions((t) => (t < 4000 ? '1.2.0' : t < 7000 ? null : '1.3.0'))
    const store = useReachabilityStore()
    await startUpdate({ channel: 'stable', version: '1.3.0' }, { currentVersion: '1.2.0' })
    expect(probesOf('/update')[0].timeout).toBe(900000)
    expect(store.reason).toBe('update')
    await vi.advanceTimersByTimeAsync(10000)
    expect(probesOf('/device').map((c) => c.at)).toEqual([1500, 3000, 4500, 6000, 7500])
    expect(store.status).toBe('ok')
    expect(store.outcome).toBe('updated')
    expect(store.reportedVersion).toBe('1.3.0')
    expect(backs).toBe(1)
  })

  it('a runtime still on the old version at 300 s has not taken the update', async () => {
    answer = runtimeWithVersions(() => '1.2.0')
    const store = useReachabilityStore()
    await startUpdate({ channel: 'beta', version: '1.3.0' })
    await vi.advanceTimersByTimeAsync(299999)
    expect(store.status).toBe('waiting')
    await vi.advanceTimersByTimeAsync(1)
    expect(store.status).toBe('ok')
    expect(store.outcome).toBe('not-updated')
    // Every 1.5 s within the 300 s; the limit itself ends the wait.
    expect(probesOf('/device')).toHaveLength(199)
    expect(probesOf('/device').at(-1).at).toBe(298500)
  })

  it('without a target, a new version against the running one counts', async () => {
    answer = runtimeWithVersions((t) => (t < 3000 ? '1.2.0' : '1.2.1'))
    const store = useReachabilityStore()
    await startUpdate({ channel: 'beta', version: '' }, { currentVersion: '1.2.0' })
    await vi.advanceTimersByTimeAsync(5000)
    expect(store.outcome).toBe('updated')
  })

  it('an update refused by the runtime is thrown with its result', async () => {
    answer = () => ({
      status: 422,
      data: { id: 'u1', status: 'failed', code: 'ERR_UPDATE_DOWNLOAD', message: 'Download failed', channel: 'beta' },
    })
    const error = await startUpdate({ channel: 'beta', version: '1.3.0' }).catch((e) => e)
    expect(displayError(error)).toEqual({ code: 'ERR_UPDATE_DOWNLOAD', message: 'Download failed' })
    expect(useReachabilityStore().status).toBe('ok')
    expect(probesOf('/update')).toHaveLength(1)
  })
})
