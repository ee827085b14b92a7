// The log channel's connection: opens the socket, feeds each message to a
// LogBuffer, and reopens the socket after it closes, waiting longer after
// each failed attempt (the wait starts again from 1 s once a message has
// arrived). `stop()` closes it for good. The socket class and the timer
// functions are given, so that the behaviour does not depend on a browser.
import { LogBuffer, reconnectDelay } from './logs.js'

export function createLogStream({
  url,
  WebSocketImpl,
  buffer = new LogBuffer(),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
  onLines = () => {},
  onTime = () => {},
  onCertificates = () => {},
  onState = () => {},
}) {
  let socket = null
  let timer = null
  let attempt = 0
  let stopped = false

  function schedule() {
    if (stopped) return
    if (timer !== null) clearTimer(timer)
    timer = setTimer(() => {
      timer = null
      connect()
    }, reconnectDelay(attempt++))
  }

  function connect() {
    if (stopped) return
    onState('connecting')
    let ws
    try {
      ws = new WebSocketImpl(url())
    } catch {
      onState('closed')
      schedule()
      return
    }
    socket = ws
    ws.onmessage = (event) => {
      if (socket !== ws) return
      attempt = 0
      onState('open')
      const result = buffer.apply(typeof event.data === 'string' ? event.data : '')
      if (result.time) onTime(result.time)
      if (result.certificates) onCertificates()
      if (!result.ignored && !result.time) onLines(buffer.lines.slice())
    }
    ws.onclose = () => {
      if (socket !== ws) return
      socket = null
      onState('closed')
      schedule()
    }
    // An error is followed by a close, which schedules the next attempt.
    ws.onerror = () => {}
  }

  function stop() {
    stopped = true
    if (timer !== null) clearTimer(timer)
    timer = null
    const ws = socket
    socket = null
    if (ws) ws.close()
  }

  connect()
  return { stop, buffer }
}
