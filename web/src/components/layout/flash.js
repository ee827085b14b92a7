// A message for the next page shown, once: a page that moves on after a
// change ("Password changed.", "Signed out.") leaves the catalogue key of
// its success text here, and the frame of the next page shows it.
let pending = ''

export function setFlash(key) {
  pending = typeof key === 'string' ? key : ''
}

export function takeFlash() {
  const key = pending
  pending = ''
  return key
}
