// Presses on the about page's logo that switch developer mode on: the tenth
// press switches it, and the three presses before show how many are left.

export const PRESSES_NEEDED = 10
export const COUNTDOWN_FROM = 3

export function createLogoPresses(needed = PRESSES_NEEDED, countdownFrom = COUNTDOWN_FROM) {
  let count = 0
  return {
    // One press: { remaining, countdown (a number to show, or null), done }.
    // After the switch the counter starts again, so a failed switch can be
    // retried by pressing again.
    press() {
      count += 1
      const remaining = needed - count
      if (remaining <= 0) {
        count = 0
        return { remaining: 0, countdown: null, done: true }
      }
      return { remaining, countdown: remaining <= countdownFrom ? remaining : null, done: false }
    },
    reset() {
      count = 0
    },
  }
}
