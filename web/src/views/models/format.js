// Small display helpers shared by the pages of this group.

// An endpoint that this runtime does not provide yet answers 501; the page
// shows its section as unavailable rather than as a failure.
export function notProvided(error) {
  return error?.response?.status === 501
}

export function formatBytes(value) {
  const n = Number(value)
  if (!Number.isFinite(n) || n < 0) return ''
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB']
  let v = n
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`
}

export function formatPercent(value) {
  const n = Number(value)
  return Number.isFinite(n) ? `${n.toFixed(1)} %` : ''
}

// A time text of the API (RFC 3339) in the browser's locale; the text as
// sent when it does not parse, and '' for the zero time of Go-style records.
export function formatTime(text, locale) {
  if (typeof text !== 'string' || text === '' || text.startsWith('0001-01-01')) return ''
  const d = new Date(text)
  if (Number.isNaN(d.getTime())) return text
  try {
    return d.toLocaleString(locale)
  } catch {
    return d.toISOString()
  }
}

export function formatMillis(ms, locale) {
  const n = Number(ms)
  if (!Number.isFinite(n) || n <= 0) return ''
  return formatTime(new Date(n).toISOString(), locale)
}

// A time of the device (RFC 3339 with the device's own offset, or its wall
// time without one) as the device's wall time to the second,
// "2026-12-16T10:00:00": the one format of the general page, where the
// device's clock is shown that way. Other texts are shown as sent.
export function wallClock(text) {
  if (typeof text !== 'string' || text === '' || text.startsWith('0001-01-01')) return ''
  const m = /^(\d{4}-\d\d-\d\d)[T ](\d\d:\d\d:\d\d)/.exec(text)
  return m ? `${m[1]}T${m[2]}` : text
}
