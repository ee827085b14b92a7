// Other runtimes found on the local network, as the page lists them. A
// runtime's web address is built only from an address that parses as an IP
// address and a port that is an integer in range: host names and other
// reported texts are shown as text and never become part of a link.

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/

export function parseIPv4(text) {
  return typeof text === 'string' && IPV4.test(text) ? text : null
}

// An IPv6 address in its canonical text form, or null. Zone indexes
// ("fe80::1%eth0") cannot be part of a browser address and are refused.
export function parseIPv6(text) {
  if (typeof text !== 'string' || !/^[0-9A-Fa-f:.]+$/.test(text) || !text.includes(':')) return null
  try {
    const url = new URL(`http://[${text}]/`)
    const host = url.hostname
    return host.startsWith('[') && host.endsWith(']') ? host.slice(1, -1) : null
  } catch {
    return null
  }
}

export function parsePort(value) {
  const n = typeof value === 'string' && /^\d{1,5}$/.test(value) ? Number(value) : value
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null
}

export function runtimeUrl(ip, port, secure) {
  const p = parsePort(port)
  if (p === null) return null
  const v4 = parseIPv4(ip)
  const v6 = v4 === null ? parseIPv6(ip) : null
  if (v4 === null && v6 === null) return null
  const host = v4 !== null ? v4 : `[${v6}]`
  return `${secure === true ? 'https' : 'http'}://${host}:${p}/`
}

function text(value) {
  return typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value)
}

// The reply of GET "/near-runtimes" ({nearRuntimes: id -> runtime or null,
// searching}) as rows sorted by id: each with its texts and its links (one
// per distinct usable address, verified addresses first).
export function nearRuntimeRows(reply) {
  const table = reply && typeof reply.nearRuntimes === 'object' && reply.nearRuntimes !== null ? reply.nearRuntimes : {}
  const rows = []
  for (const [key, runtime] of Object.entries(table)) {
    if (runtime === null || typeof runtime !== 'object') continue
    const links = []
    const seen = new Set()
    const interfaces = runtime.networkInterfaces && typeof runtime.networkInterfaces === 'object' ? runtime.networkInterfaces : {}
    for (const [iface, addresses] of Object.entries(interfaces)) {
      if (addresses === null || typeof addresses !== 'object') continue
      for (const entry of Object.values(addresses)) {
        if (entry === null || typeof entry !== 'object') continue
        const href = runtimeUrl(entry.ip, runtime.webServerPort, runtime.sslEnabled)
        if (href === null || seen.has(href)) continue
        seen.add(href)
        links.push({ href, ip: text(entry.ip), networkInterface: iface, verified: entry.verified === true })
      }
    }
    links.sort((a, b) => Number(b.verified) - Number(a.verified))
    rows.push({
      id: text(runtime.id ?? key),
      hostname: text(runtime.hostname),
      version: text(runtime.version),
      systemInfo: text(runtime.systemInfo),
      links,
    })
  }
  rows.sort((a, b) => a.id.localeCompare(b.id, undefined, { numeric: true }))
  return { rows, searching: reply?.searching === true }
}
