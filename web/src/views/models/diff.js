// What a save sends: only the keys whose edited value differs from the value
// the page was loaded with. Values are compared by their JSON meaning (lists
// and records by content), so re-typing the same value sends nothing.

export function sameValue(a, b) {
  if (a === b) return true
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') {
    // A loaded value that is absent and an edited value that is absent too.
    return (a === undefined || a === null) && (b === undefined || b === null)
  }
  if (Array.isArray(a) !== Array.isArray(b)) return false
  if (Array.isArray(a)) {
    return a.length === b.length && a.every((item, i) => sameValue(item, b[i]))
  }
  const keys = new Set([...Object.keys(a), ...Object.keys(b)])
  for (const key of keys) {
    if (!sameValue(a[key], b[key])) return false
  }
  return true
}

function copy(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value))
}

// The body of a partial save: for each of `keys` (default: every key of
// `edited`), the edited value when it is set and differs from `original`.
// An edited value that is undefined means "not touched" and is never sent.
export function changedKeys(original, edited, keys = Object.keys(edited ?? {})) {
  const body = {}
  for (const key of keys) {
    const value = edited?.[key]
    if (value === undefined) continue
    if (!sameValue(original?.[key], value)) body[key] = copy(value)
  }
  return body
}

export function isEmptyBody(body) {
  return Object.keys(body).length === 0
}

// A loaded copy of the keys a form edits, so that later changes of the
// source (a refreshed "/device") do not touch what the user is typing.
export function pick(source, keys) {
  const out = {}
  for (const key of keys) {
    if (source && source[key] !== undefined && source[key] !== null) out[key] = copy(source[key])
  }
  return out
}
