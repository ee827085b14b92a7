// Reading the runtime's log lines for the views: each line's level (the
// label the logger writes after its caller tag: " debug: ", " info: ",
// " error: "), the text after that label, the view's filter, and the
// latest failure of the device's registration at the cloud service.

export const LEVELS = Object.freeze(['debug', 'info', 'error'])

// "app::App::registerDevice:245  error:  Could not resolve host" → level
// and text; a line without a label reads as info, whole.
const LABEL = /^(?:\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d )?(?:\S+\s+)?(debug|info|error):\s+/

export function parseLevel(message) {
  const text = typeof message === 'string' ? message : ''
  const m = LABEL.exec(text.slice(0, 400))
  if (!m) return { level: 'info', text: text.replace(/\s+$/, '') }
  return { level: m[1], text: text.slice(m[0].length).replace(/\s+$/, '') }
}

// The lines the filter lets through: `levels` is the set of levels shown,
// `text` a piece of text the line must hold (any letter case).
export function filterLines(lines, { levels = LEVELS, text = '' } = {}) {
  const wanted = new Set(levels)
  const needle = String(text ?? '')
    .trim()
    .toLowerCase()
  return (lines ?? []).filter((line) => {
    const { level } = parseLevel(line.message)
    if (!wanted.has(level)) return false
    return needle === '' || String(line.message ?? '').toLowerCase().includes(needle)
  })
}

// The lines shown, as a text file: one line each, its time (ISO) first.
export function linesAsText(lines) {
  return (lines ?? [])
    .map((line) => `${line.timestamp ?? ''} ${String(line.message ?? '').replace(/\s+$/, '')}`.trimStart())
    .join('\n')
    .concat(lines?.length ? '\n' : '')
}

// The runtime logs "Error during register of the device" (or "... login
// of the device") and then the reason as an error line. The latest such
// reason with its time, or null (also once an attempt succeeded).
const ATTEMPT_FAILED = /Error during (?:register|login) of the device/
const ATTEMPT_DONE = /Device registered successfully|Device \d+ logged successfully/

export function latestRegistrationError(lines) {
  let found = null
  let waiting = false
  for (const line of lines ?? []) {
    const { level, text } = parseLevel(line.message)
    if (ATTEMPT_FAILED.test(text)) {
      waiting = true
      continue
    }
    if (ATTEMPT_DONE.test(text)) {
      found = null
      waiting = false
      continue
    }
    if (waiting && level === 'error') {
      found = { text, timestamp: line.timestamp ?? '' }
      waiting = false
    }
  }
  return found
}
