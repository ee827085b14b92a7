// The capability codes in the interface: grouped by area, each with its
// catalogue key ("capabilities.code.<key>.label" and ".description").
// A code the runtime knows but this table does not goes to "other" and is
// shown by its code alone.

export const CAPABILITY_AREAS = Object.freeze([
  { area: 'status', codes: ['runtime.status.view', 'runtime-logs.view', 'network-discovery.view'] },
  {
    area: 'remote',
    codes: ['remote-desktop.view', 'remote-desktop.control', 'remote-console.use', 'task-manager.view', 'task-manager.control'],
  },
  { area: 'files', codes: ['file-transfer.read', 'file-transfer.write'] },
  {
    area: 'gateways',
    codes: [
      'vnc-gateway.use',
      'vnc-generic.use',
      'rdp-gateway.use',
      'web-bookmark.use',
      'network-proxy.ad-hoc',
      'connection-resources.manage',
    ],
  },
  { area: 'network', codes: ['vpn.use', 'connections.disconnect', 'connections.manage', 'network.manage', 'routing.manage'] },
  {
    area: 'system',
    codes: [
      'device.manage',
      'system-settings.manage',
      'runtime-service.manage',
      'runtime-update.manage',
      'system.reboot',
      'developer.manage',
    ],
  },
  { area: 'access', codes: ['access-control.manage', 'audit.view'] },
])

const KNOWN = new Set(CAPABILITY_AREAS.flatMap((a) => a.codes))

// "remote-desktop.view" → "remote_desktop_view": catalogue keys never hold
// the dots that vue-i18n reads as a path.
export function capabilityKey(code) {
  return String(code).replace(/[^A-Za-z0-9]/g, '_')
}

// The given codes in groups of the table's order: [{area, codes}], empty
// groups left out, unknown codes last under "other" in their given order.
export function groupCapabilities(codes) {
  const given = new Set(codes ?? [])
  const groups = []
  for (const { area, codes: list } of CAPABILITY_AREAS) {
    const inGroup = list.filter((c) => given.has(c))
    if (inGroup.length) groups.push({ area, codes: inGroup })
  }
  const other = (codes ?? []).filter((c) => !KNOWN.has(c))
  if (other.length) groups.push({ area: 'other', codes: other })
  return groups
}

// The label and description of a code in the page's language; the code
// itself and no description where the catalogue has none.
export function describeCapability(code, t, te) {
  const base = `capabilities.code.${capabilityKey(code)}`
  const has = (key) => (typeof te === 'function' ? te(key) : false)
  return {
    code,
    label: has(`${base}.label`) ? t(`${base}.label`) : code,
    description: has(`${base}.description`) ? t(`${base}.description`) : '',
  }
}
