// The log channel reconnects with a growing wait while it is wanted, starts
// the wait again once messages flow, and stays closed after stop().
import { describe, expect, it } from 'vitest'
import { createLogStream } from '../src/views/models/logStream.js'
import { CERTIFICATES_LINE } from '../src/views/models/logs.js'

function harness({ failConstruct = false } = {}) {
  const sockets = []
  const timers = []
  class FakeSocket {
    constructor(url) {
      if (failConstruct) throw new Error('refused')
      this.url = url
      this.closed = false
      sockets.push(this)
    }
    close() {
      this.closed = true
      this.onclose?.()
    }
    receive(data) {
      this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) })
    }
    drop() {
      this.onerror?.()
      this.onclose?.()
    }
  }
  const events = { lines: [], times: [], certificates: 0, states: [] }
  const stream = createLogStream({
    url: () => 'ws://device/ws',
    WebSocketImpl: FakeSocket,
    setTimer: (fn, ms) => {
      const t = { fn, ms, cleared: false }
      timers.push(t)
      return t
    },
    clearTimer: (t) => {
      t.cleared = true
    },
    onLines: (l) => events.lines.push(l),
    onTime: (t) => events.times.push(t),
    onCertificates: () => events.certificates++,
    onState: (s) => events.states.push(s),
  })
  const fire = () => {
    const t = timers.filter((x) => !x.cleared).at(-1)
    t.cleared = true
    t.fn()
  }
  return { stream, sockets, timers, events, fire }
}

const line = (id, message) => ({ id, timestamp: '2026-01-01T00:00:00Z', message, replace: false })

describe('log channel connection', () => {
  it('opens at once and shows the snapshot, live lines, clock and certificate notice', () => {
    const h = harness()
    expect(h.sockets).toHaveLength(1)
    expect(h.sockets[0].url).toBe('ws://device/ws')
    h.sockets[0].receive([line(1, 'a')])
    h.sockets[0].receive({ type: 'console', logs: [line(2, 'b')] })
    h.sockets[0].receive({ type: 'time', dateAndTime: '2026-12-16T10:00:00' })
    h.sockets[0].receive({ type: 'certificatesGenerated' })
    expect(h.events.lines.at(-1).map((l) => l.message)).toEqual(['a', 'b', CERTIFICATES_LINE])
    expect(h.events.lines).toHaveLength(3)
    expect(h.events.times).toEqual(['2026-12-16T10:00:00'])
    expect(h.events.certificates).toBe(1)
    expect(h.events.states.at(-1)).toBe('open')
  })

  it('reconnects after a close with a wait that grows, and resets once messages flow', () => {
    const h = harness()
    h.sockets[0].drop()
    expect(h.events.states.at(-1)).toBe('closed')
    expect(h.timers.map((t) => t.ms)).toEqual([1000])
    h.fire()
    expect(h.sockets).toHaveLength(2)
    h.sockets[1].drop()
    h.fire()
    h.sockets[2].drop()
    expect(h.timers.map((t) => t.ms)).toEqual([1000, 2000, 4000])
    h.fire()
    h.sockets[3].receive([line(1, 'again')])
    h.sockets[3].drop()
    expect(h.timers.at(-1).ms).toBe(1000)
  })

  it('keeps trying when the socket cannot even be made', () => {
    const h = harness({ failConstruct: true })
    expect(h.events.states).toEqual(['connecting', 'closed'])
    expect(h.timers.map((t) => t.ms)).toEqual([1000])
    h.fire()
    expect(h.timers.map((t) => t.ms)).toEqual([1000, 2000])
  })

  it('stays closed after stop, also when a retry was waiting', () => {
    const h = harness()
    h.sockets[0].drop()
    h.stream.stop()
    expect(h.timers.every((t) => t.cleared)).toBe(true)
    const h2 = harness()
    h2.stream.stop()
    expect(h2.sockets[0].closed).toBe(true)
    expect(h2.timers).toEqual([])
    expect(h2.sockets).toHaveLength(1)
  })

  it('ignores a socket it has already replaced', () => {
    const h = harness()
    const old = h.sockets[0]
    old.drop()
    h.fire()
    old.receive([line(1, 'stale')])
    old.onclose?.()
    expect(h.events.lines).toEqual([])
    expect(h.timers.filter((t) => !t.cleared)).toEqual([])
  })
})
