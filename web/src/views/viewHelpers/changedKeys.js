// The keys of an edited form whose values differ from what was loaded, so
// that a save sends only what the user changed (an unchanged key would ask
// for a capability, or re-apply a setting, for nothing).

export function sameValue(a, b) {
  if (a === b) return true
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false
  if (Array.isArray(a) !== Array.isArray(b)) return false
  const keysA = Object.keys(a)
  const keysB = Object.keys(b)
  if (keysA.length !== keysB.length) return false
  return keysA.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameValue(a[k], b[k]))
}

// Only the keys of `edited` count; a key missing from `original` is changed
// unless the edit left it undefined.
export function changedKeys(original, edited) {
  const out = {}
  for (const [key, value] of Object.entries(edited ?? {})) {
    if (value === undefined) continue
    if (!sameValue(original?.[key], value)) out[key] = value
  }
  return out
}
