// The device's clock as the date-and-time form edits it. The device reports
// its local wall time without a zone ("2024-03-05T14:07:09") together with
// its time-zone name; the clock is set with an RFC 3339 instant. A wall
// time typed for the device is read in the device's zone, not the
// browser's, so that a browser elsewhere sets the time the user sees.

const LOCAL = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/

function zoneOffsetMs(instantMs, timeZone) {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone,
    hourCycle: 'h23',
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  }).formatToParts(new Date(instantMs))
  const get = (type) => Number(parts.find((p) => p.type === type)?.value)
  const asUtc = Date.UTC(get('year'), get('month') - 1, get('day'), get('hour'), get('minute'), get('second'))
  return asUtc - Math.floor(instantMs / 1000) * 1000
}

function validZone(timeZone) {
  if (typeof timeZone !== 'string' || timeZone === '') return false
  try {
    new Intl.DateTimeFormat('en-US', { timeZone })
    return true
  } catch {
    return false
  }
}

// "YYYY-MM-DDTHH:MM[:SS]" in `timeZone` (the browser's zone when that is
// empty or unknown) → "YYYY-MM-DDTHH:MM:SSZ", or null for a malformed text.
export function wallTimeToInstant(text, timeZone) {
  const m = LOCAL.exec(typeof text === 'string' ? text.trim() : '')
  if (!m) return null
  const [year, month, day, hour, minute, second] = [m[1], m[2], m[3], m[4], m[5], m[6] ?? '0'].map(Number)
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return null
  const wall = Date.UTC(year, month - 1, day, hour, minute, second)
  const check = new Date(wall)
  if (check.getUTCDate() !== day || check.getUTCMonth() !== month - 1) return null
  let instant
  if (validZone(timeZone)) {
    // Two passes settle the offset also next to a daylight-saving change.
    instant = wall - zoneOffsetMs(wall, timeZone)
    instant = wall - zoneOffsetMs(instant, timeZone)
  } else {
    instant = new Date(year, month - 1, day, hour, minute, second).getTime()
  }
  return new Date(instant).toISOString().replace(/\.\d{3}Z$/, 'Z')
}

// The value of a datetime-local input for the device's reported wall time.
export function wallTimeInput(dateAndTime) {
  return typeof dateAndTime === 'string' && LOCAL.test(dateAndTime.slice(0, 19)) ? dateAndTime.slice(0, 16) : ''
}
