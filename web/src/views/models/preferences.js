// The capability each key of a preferences save demands (the server refuses
// a body holding a key the caller may not change), the groups of keys each
// page edits, and the checks a form makes before it sends anything.

export const PREFERENCE_CAPABILITY = {
  connectionsEnabled: 'connections.manage',
  connectionsPassword: 'connections.manage',
  vpnEnabled: 'connections.manage',
  webrtcEnabled: 'connections.manage',
  remoteDesktopInteraction: 'connections.manage',
  remoteConsoleEnabled: 'connections.manage',
  vpnManualRoutes: 'routing.manage',
  vpnWhitelistRanges: 'routing.manage',
  firewallPortForwardings: 'routing.manage',
  firewallOneToOneNatRules: 'routing.manage',
  firewallGatewayRoutes: 'routing.manage',
  vpnNetworkInterfaces: 'network.manage',
  mobileDataApn: 'network.manage',
  dhcpServerEnabled: 'network.manage',
  dhcpServerRules: 'network.manage',
  dhcpServerReservations: 'network.manage',
  vpnWebBookmarks: 'connection-resources.manage',
  firewallVncGateways: 'connection-resources.manage',
  firewallRdpGateways: 'connection-resources.manage',
  webServerPort: 'system-settings.manage',
  localWebServerPort: 'system-settings.manage',
  rpcPort: 'system-settings.manage',
  udpBroadcastPort: 'system-settings.manage',
  ntpClientServers: 'system-settings.manage',
  ntpClientMode: 'system-settings.manage',
  ntpServerEnabled: 'system-settings.manage',
  autoRebootEnabled: 'system-settings.manage',
  autoRebootTime: 'system-settings.manage',
  updaterChannel: 'developer.manage',
  developerModeEnabled: 'developer.manage',
  settingsRequireAuth: 'access-control.manage',
  settingsPassword: 'access-control.manage',
}

// The sorted capabilities a body demands, as the server computes them.
export function requiredCapabilities(body) {
  const set = new Set()
  for (const [key, value] of Object.entries(body ?? {})) {
    if (value === null || value === undefined) continue
    const capability = PREFERENCE_CAPABILITY[key]
    if (capability) set.add(capability)
  }
  return [...set].sort()
}

// Whether the caller may send every key of `keys`.
export function mayChange(can, keys) {
  return keys.every((key) => {
    const capability = PREFERENCE_CAPABILITY[key]
    return capability !== undefined && can(capability)
  })
}

export const REMOTE_ACCESS_KEYS = ['connectionsEnabled', 'vpnEnabled']
export const SESSION_FEATURE_KEYS = ['webrtcEnabled', 'remoteDesktopInteraction', 'remoteConsoleEnabled']
export const SETTINGS_ACCESS_KEYS = ['settingsRequireAuth']
export const PORT_KEYS = ['webServerPort', 'localWebServerPort', 'rpcPort', 'udpBroadcastPort']
export const NTP_KEYS = ['ntpClientMode', 'ntpClientServers', 'ntpServerEnabled']
export const AUTO_REBOOT_KEYS = ['autoRebootEnabled', 'autoRebootTime']
export const NTP_MODES = ['auto', 'manual', 'manual-servers']
export const MAX_NTP_SERVERS = 16

// The ports as the form shows them: a stored 0 means "the setup's port"
// (RPC and UDP ports, reported as configured) or, for the two web servers,
// a port chosen at start, so the port each really listens on is shown.
export function portValues(preferences, general) {
  const p = preferences ?? {}
  const g = general ?? {}
  const positive = (v) => Number.isInteger(v) && v > 0
  const first = (...candidates) => candidates.find(positive)
  const values = {
    webServerPort: first(p.webServerPort, g.configuredWebServerPort, g.webServerPort),
    localWebServerPort: first(p.localWebServerPort, g.configuredLocalWebServerPort, g.localWebServerPort),
    rpcPort: first(p.rpcPort, g.configuredRpcPort),
    udpBroadcastPort: first(p.udpBroadcastPort, g.configuredUdpBroadcastPort),
  }
  for (const key of PORT_KEYS) if (values[key] === undefined) delete values[key]
  return values
}

export function validPort(value) {
  return Number.isInteger(value) && value >= 1 && value <= 65535
}

// The first problem of a ports form as a message key, or null. The three
// TCP ports must differ from each other (the UDP port may equal one).
export function portsError(values) {
  for (const key of PORT_KEYS) {
    if (values[key] !== undefined && !validPort(values[key])) return { key: 'settings.portRange', field: key }
  }
  const { webServerPort: web, localWebServerPort: local, rpcPort: rpc } = values
  if (web !== undefined && (web === local || web === rpc)) return { key: 'settings.portsDistinct', field: 'webServerPort' }
  if (local !== undefined && local === rpc) return { key: 'settings.portsDistinct', field: 'localWebServerPort' }
  return null
}

// "HH:MM" on a 24-hour clock, as the daily reboot service reads it.
export function validRebootTime(text) {
  return typeof text === 'string' && /^([01]\d|2[0-3]):[0-5]\d$/.test(text)
}

// The NTP server list typed one per line or separated by commas/blanks:
// trimmed, empty entries and repeats dropped, order kept.
export function parseServerList(text) {
  const seen = new Set()
  const out = []
  for (const part of String(text ?? '').split(/[\s,;]+/)) {
    const item = part.trim()
    if (item === '' || seen.has(item)) continue
    seen.add(item)
    out.push(item)
  }
  return out
}

export function ntpError(mode, servers) {
  if (!NTP_MODES.includes(mode)) return 'general.ntpModeInvalid'
  if (servers.length > MAX_NTP_SERVERS) return 'general.ntpTooMany'
  if (mode === 'manual-servers' && servers.length === 0) return 'general.ntpNeedsServer'
  return null
}
