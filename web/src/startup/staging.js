// Clean-up of abandoned file-transfer staging entries in the browser's
// origin-private file storage.
//
// The file manager stages downloads in directories named "zk-lumora-" and a
// UUID at the storage's root, each holding a lease file ".zk-lumora-lease.json"
// whose `updatedAt` (milliseconds since the epoch, or a date text) it renews
// while the entry is in use. At start and every hour an entry is removed when
// its lease was last renewed more than 7 days ago. Anything else is left
// alone: other names, files, directories without a readable lease, leases
// renewed within 7 days or dated in the future. Every failure is swallowed;
// the clean-up never stops the page.

export const STAGING_NAME = /^zk-lumora-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i
export const LEASE_FILE = '.zk-lumora-lease.json'
export const STALE_AFTER_MS = 7 * 24 * 60 * 60 * 1000
export const SWEEP_EVERY_MS = 60 * 60 * 1000
// A lease file is a few bytes; a larger one is not ours.
const MAX_LEASE_BYTES = 64 * 1024

function timeOf(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null
  if (typeof value === 'string' && value.trim() !== '') {
    const parsed = Date.parse(value)
    return Number.isFinite(parsed) ? parsed : null
  }
  return null
}

// The lease's last renewal: the later of the time it records and the file's
// own modification time, or null when neither can be read.
export async function leaseTime(directory) {
  let file
  try {
    const handle = await directory.getFileHandle(LEASE_FILE)
    file = await handle.getFile()
  } catch {
    return null
  }
  const times = []
  const modified = timeOf(file?.lastModified)
  if (modified !== null) times.push(modified)
  try {
    if (typeof file?.size === 'number' && file.size <= MAX_LEASE_BYTES) {
      const lease = JSON.parse(await file.text())
      const recorded = timeOf(lease?.updatedAt)
      if (recorded !== null) times.push(recorded)
    }
  } catch {
    // A lease being rewritten may read as broken; its file time still counts.
  }
  return times.length ? Math.max(...times) : null
}

// Whether an entry of the storage's root is an abandoned staging entry.
export async function isStale(name, handle, now) {
  if (typeof name !== 'string' || !STAGING_NAME.test(name)) return false
  if (!handle || handle.kind !== 'directory') return false
  const renewed = await leaseTime(handle)
  if (renewed === null) return false
  return now - renewed > STALE_AFTER_MS
}

// One sweep over the root directory handle; resolves with the removed names.
export async function sweepStaging(root, now = Date.now()) {
  const removed = []
  if (!root || typeof root.entries !== 'function') return removed
  const stale = []
  try {
    for await (const [name, handle] of root.entries()) {
      try {
        if (await isStale(name, handle, now)) stale.push(name)
      } catch {
        // An entry that cannot be read is kept.
      }
    }
  } catch {
    // The listing broke off: remove only what was decided so far.
  }
  for (const name of stale) {
    try {
      await root.removeEntry(name, { recursive: true })
      removed.push(name)
    } catch {
      // Locked by a running transfer of another tab, or already gone.
    }
  }
  return removed
}

// Sweeps now and then every hour. `storage` is the browser's StorageManager
// (navigator.storage); the page runs without the private storage where the
// browser has none (a page that is not a secure context). Returns the stop.
export function startStagingCleanup({ storage = globalThis.navigator?.storage, clock = () => Date.now() } = {}) {
  if (!storage || typeof storage.getDirectory !== 'function') return () => {}
  let running = false
  const sweep = async () => {
    if (running) return
    running = true
    try {
      await sweepStaging(await storage.getDirectory(), clock())
    } catch {
      // No storage granted: try again at the next hour.
    } finally {
      running = false
    }
  }
  sweep()
  const timer = setInterval(sweep, SWEEP_EVERY_MS)
  return () => clearInterval(timer)
}
