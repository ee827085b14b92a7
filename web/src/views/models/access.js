// Request bodies of the access-management endpoints, built from what the
// forms hold.

// A permission set as the forms edit it: code → true (granted), false
// (denied, overriding the group) or absent (inherited). Only known codes of
// boolean value are kept.
export function cleanPermissions(set, codes) {
  const out = {}
  const known = codes ? new Set(codes) : null
  for (const [code, value] of Object.entries(set ?? {})) {
    if (typeof value !== 'boolean') continue
    if (known && !known.has(code)) continue
    out[code] = value
  }
  return out
}

export function newUserBody(form, codes) {
  const body = {
    username: String(form.username ?? '').trim(),
    displayName: String(form.displayName ?? '').trim(),
    password: String(form.password ?? ''),
    permissions: cleanPermissions(form.permissions, codes),
  }
  if (form.groupId) body.groupId = form.groupId
  return body
}

// The PATCH of a user replaces its editable state as a whole: a body without
// `enabled` disables the account and one without `permissions` clears them,
// so these three are always sent. The group is sent only when it changes,
// and then with the choice of what happens to the individual permissions.
export function userPatchBody(user, form, codes) {
  const body = {
    displayName: String(form.displayName ?? '').trim(),
    enabled: form.enabled === true,
    permissions: cleanPermissions(form.permissions, codes),
  }
  const before = user?.groupId ?? ''
  const after = form.groupId ?? ''
  if (after !== before) {
    body.groupId = after
    body.permissionMode = form.permissionMode === 'clear' ? 'clear' : 'keep'
  }
  return body
}

// A group save replaces name, description and permissions together (a
// missing name is refused), so all three are sent.
export function groupBody(form, codes) {
  return {
    name: String(form.name ?? '').trim(),
    description: String(form.description ?? '').trim(),
    permissions: cleanPermissions(form.permissions, codes),
  }
}

// The PUT of policies: only the policies whose public flag changed; the
// server keeps every policy it is not given.
export function policiesBody(original, edited) {
  const before = new Map((original ?? []).map((p) => [p.capability, p.public === true]))
  const policies = []
  for (const p of edited ?? []) {
    if (!before.has(p.capability)) continue
    const value = p.public === true
    if (before.get(p.capability) !== value) policies.push({ capability: p.capability, public: value })
  }
  return { policies }
}

export const AUDIT_PAGE_SIZE = 25

// The audit page to ask for, kept inside 1..totalPages.
export function clampPage(page, totalPages) {
  const last = Number.isInteger(totalPages) && totalPages > 0 ? totalPages : 1
  const p = Number.isInteger(page) ? page : 1
  return Math.min(Math.max(p, 1), last)
}

export function auditUrl(page, pageSize = AUDIT_PAGE_SIZE) {
  const first = Number.isInteger(page) && page > 0 ? page : 1
  const params = new URLSearchParams({ page: String(first), pageSize: String(pageSize) })
  return `/access-control/audit?${params}`
}

// A path segment of a record id, whatever the id holds.
export function idPath(prefix, id) {
  return `${prefix}/${encodeURIComponent(String(id))}`
}

// The administrator's reset of a user's password: the password goes as
// typed (spaces belong to it); the runtime's password rule judges it.
export function passwordResetBody(password) {
  return { password: typeof password === 'string' ? password : '' }
}

// The number of audit events a clear removed, from its {"deleted": n}
// reply; anything else counts as none.
export function deletedCount(reply) {
  const n = reply?.deleted
  return Number.isInteger(n) && n >= 0 ? n : 0
}

// The address of the administrator's password reset of one user.
export function passwordResetPath(id) {
  return `${idPath('/access-control/users', id)}/password`
}
