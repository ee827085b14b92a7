// The log view's model: the lines of the runtime-log channel "/ws". Its
// first message is a bare array (the recent lines, oldest first), then each
// new line comes as {"type":"console","logs":[line]}. A line with `replace`
// true redraws the latest line of the same id (a progress line rewritten in
// place). Every line keeps its text as text: the view never renders it as
// markup. At most `max` lines are kept, the oldest dropped first.

export const MAX_LOG_LINES = 1000
export const CERTIFICATES_LINE = 'Certificates generated, runtime reload may be required.'
const MAX_RECONNECT_DELAY_MS = 30000
const FIRST_RECONNECT_DELAY_MS = 1000

function normaliseLine(raw) {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return null
  const id = Number.isInteger(raw.id) ? raw.id : null
  const message = typeof raw.message === 'string' ? raw.message : raw.message === undefined ? '' : String(raw.message)
  const timestamp = typeof raw.timestamp === 'string' ? raw.timestamp : ''
  return { id, timestamp, message, replace: raw.replace === true }
}

export class LogBuffer {
  constructor(max = MAX_LOG_LINES) {
    this.max = max
    this.lines = []
    this.nextKey = 1
  }

  keyed(line) {
    return { ...line, key: this.nextKey++ }
  }

  trim() {
    if (this.lines.length > this.max) this.lines.splice(0, this.lines.length - this.max)
  }

  add(line) {
    if (line.replace && line.id !== null) {
      for (let i = this.lines.length - 1; i >= 0; i--) {
        if (this.lines[i].id === line.id) {
          this.lines[i] = { ...line, key: this.lines[i].key }
          return
        }
      }
    }
    this.lines.push(this.keyed(line))
    this.trim()
  }

  // A snapshot replaces what the view holds: after a reconnect it repeats
  // lines already shown.
  reset(rawLines) {
    this.lines = []
    for (const raw of rawLines) {
      const line = normaliseLine(raw)
      if (line) this.add(line)
    }
  }

  addText(message, timestamp = new Date().toISOString()) {
    this.add({ id: null, timestamp, message, replace: false })
  }

  // Applies one message of the channel (its raw text). Returns what else it
  // carried: { certificates: true } for the certificate notice, { time } for
  // the device clock, { ignored: true } for anything unreadable.
  apply(text) {
    let message
    try {
      message = JSON.parse(text)
    } catch {
      return { ignored: true }
    }
    if (Array.isArray(message)) {
      this.reset(message)
      return {}
    }
    if (message === null || typeof message !== 'object') return { ignored: true }
    if (message.type === 'console' && Array.isArray(message.logs)) {
      for (const raw of message.logs) {
        const line = normaliseLine(raw)
        if (line) this.add(line)
      }
      return {}
    }
    if (message.type === 'certificatesGenerated') {
      this.addText(CERTIFICATES_LINE)
      return { certificates: true }
    }
    if (message.type === 'time' && typeof message.dateAndTime === 'string') {
      return { time: message.dateAndTime }
    }
    return { ignored: true }
  }
}

// The wait before reconnect attempt `attempt` (0 for the first): doubling
// from 1 s, at most 30 s.
export function reconnectDelay(attempt) {
  const n = Math.max(0, Math.min(Number.isInteger(attempt) ? attempt : 0, 16))
  return Math.min(FIRST_RECONNECT_DELAY_MS * 2 ** n, MAX_RECONNECT_DELAY_MS)
}
