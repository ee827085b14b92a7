// The wait a 429 reply asks for. The login endpoint sends "Retry-After" as
// whole seconds; the HTTP form of a date is read as well so that a proxy in
// between cannot turn the countdown into a button that never comes back.
// Anything unreadable gives null: the caller then lets the user try again
// at once rather than locking the form on a guess.

// The longest wait shown; a larger value would only keep the form locked
// after the runtime's own block (at most a minute) has long ended.
export const MAX_RETRY_AFTER_SECONDS = 3600

export function parseRetryAfter(value, now = Date.now()) {
  if (value === undefined || value === null) return null
  const text = String(value).trim()
  if (text === '') return null
  let seconds
  if (/^\d+$/.test(text)) {
    seconds = Number(text)
  } else if (/GMT$/i.test(text)) {
    const at = Date.parse(text)
    if (Number.isNaN(at)) return null
    seconds = Math.ceil((at - now) / 1000)
  } else {
    return null
  }
  if (!Number.isFinite(seconds) || seconds <= 0) return null
  return Math.min(seconds, MAX_RETRY_AFTER_SECONDS)
}

// The header of an axios error's reply, whatever the header object's kind.
export function retryAfterOf(error, now = Date.now()) {
  const headers = error?.response?.headers
  if (!headers) return null
  const value = typeof headers.get === 'function' ? headers.get('retry-after') : headers['retry-after']
  return parseRetryAfter(value ?? headers['Retry-After'], now)
}
