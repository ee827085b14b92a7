import { afterEach, describe, expect, it, vi } from 'vitest'
import { startStagingCleanup, sweepStaging } from '../src/startup/staging.js'

const DAY = 24 * 60 * 60 * 1000
const NOW = Date.UTC(2026, 11, 16, 12, 0, 0)
const ID = '3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9c'

// A small origin-private file system: directories of named entries, files
// with a text and a modification time.
function file(text, lastModified = NOW) {
  return {
    kind: 'file',
    async getFile() {
      return { lastModified, size: text.length, text: async () => text }
    },
  }
}

function directory(children = {}, { failListingAfter = Infinity, refuseRemove = [] } = {}) {
  const entries = new Map(Object.entries(children))
  return {
    kind: 'directory',
    entries: async function* listing() {
      let n = 0
      for (const pair of [...entries]) {
        if (n === failListingAfter) throw new Error('listing broke off')
        n += 1
        yield pair
      }
    },
    async getFileHandle(name) {
      const entry = entries.get(name)
      if (!entry || entry.kind !== 'file') throw new DOMException('not found', 'NotFoundError')
      return entry
    },
    async removeEntry(name, options) {
      if (refuseRemove.includes(name)) throw new DOMException('in use', 'NoModificationAllowedError')
      if (!options?.recursive) throw new Error('a staging entry is removed with its content')
      entries.delete(name)
    },
    names: () => [...entries.keys()],
  }
}

const lease = (updatedAt, modified = updatedAt) =>
  directory({ '.zk-lumora-lease.json': file(JSON.stringify({ updatedAt }), modified), 'part-0001': file('data') })

afterEach(() => {
  vi.useRealTimers()
})

describe('staging clean-up', () => {
  it.each([
    ['a lease renewed 8 days ago', `zk-lumora-${ID}`, lease(NOW - 8 * DAY), true],
    ['a lease dated as text 30 days ago', `zk-lumora-${ID}`, lease(new Date(NOW - 30 * DAY).toISOString(), NOW - 30 * DAY), true],
    ['an upper-case UUID', `zk-lumora-${ID.toUpperCase()}`, lease(NOW - 8 * DAY), true],
    ['a broken lease untouched for 8 days', `zk-lumora-${ID}`, directory({ '.zk-lumora-lease.json': file('{"upd', NOW - 8 * DAY) }), true],
    ['a lease renewed 6 days ago', `zk-lumora-${ID}`, lease(NOW - 6 * DAY), false],
    ['a lease renewed exactly 7 days ago', `zk-lumora-${ID}`, lease(NOW - 7 * DAY), false],
    ['an old lease text in a file written today', `zk-lumora-${ID}`, lease(NOW - 30 * DAY, NOW), false],
    ['a lease dated in the future', `zk-lumora-${ID}`, lease(NOW + 30 * DAY, NOW - 30 * DAY), false],
    ['a broken lease written today', `zk-lumora-${ID}`, directory({ '.zk-lumora-lease.json': file('not json') }), false],
    ['a directory without a lease', `zk-lumora-${ID}`, directory({ 'part-0001': file('data', NOW - 30 * DAY) }), false],
    ['a lease that is a directory', `zk-lumora-${ID}`, directory({ '.zk-lumora-lease.json': directory() }), false],
    ['a file named like an entry', `zk-lumora-${ID}`, file('{}', NOW - 30 * DAY), false],
    ['a name that is not a UUID', 'zk-lumora-downloads', lease(NOW - 30 * DAY), false],
    ['a UUID with more after it', `zk-lumora-${ID}-old`, lease(NOW - 30 * DAY), false],
    ['another prefix', `zk-other-${ID}`, lease(NOW - 30 * DAY), false],
    ['the bare UUID', ID, lease(NOW - 30 * DAY), false],
  ])('%s: removed %s', async (_what, name, entry, removed) => {
    const root = directory({ [name]: entry })
    expect(await sweepStaging(root, NOW)).toEqual(removed ? [name] : [])
    expect(root.names()).toEqual(removed ? [] : [name])
  })

  it('goes on past entries it cannot remove or read, and never throws', async () => {
    const names = [1, 2, 3].map((n) => `zk-lumora-${ID.slice(0, -1)}${n}`)
    const unreadable = { kind: 'directory', getFileHandle: async () => { throw new Error('denied') } }
    const root = directory(
      { [names[0]]: lease(NOW - 9 * DAY), unreadable, [names[1]]: lease(NOW - 9 * DAY), [names[2]]: lease(NOW - 9 * DAY) },
      { refuseRemove: [names[1]], failListingAfter: 3 },
    )
    // The listing breaks before the third old entry: it stays for next time.
    expect(await sweepStaging(root, NOW)).toEqual([names[0]])
    expect(await sweepStaging(null, NOW)).toEqual([])
  })

  it('sweeps at start and then every hour', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(NOW)
    let sweeps = 0
    const root = directory({ [`zk-lumora-${ID}`]: lease(NOW - 6.9 * DAY) })
    const storage = {
      getDirectory: async () => {
        sweeps += 1
        return root
      },
    }
    const stop = startStagingCleanup({ storage })
    await vi.advanceTimersByTimeAsync(0)
    expect(sweeps).toBe(1)
    expect(root.names()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(3 * 60 * 60 * 1000)
    expect(sweeps).toBe(4)
    // 6.9 days plus three hours: past the 7 days.
    expect(root.names()).toHaveLength(0)
    stop()
    await vi.advanceTimersByTimeAsync(3 * 60 * 60 * 1000)
    expect(sweeps).toBe(4)
  })

  it('does nothing without a private storage and survives a refused one', async () => {
    expect(() => startStagingCleanup({ storage: undefined })()).not.toThrow()
    vi.useFakeTimers()
    const stop = startStagingCleanup({ storage: { getDirectory: () => Promise.reject(new Error('SecurityError')) } })
    await vi.advanceTimersByTimeAsync(60 * 60 * 1000)
    stop()
  })
})
