// A destructive action of an access-control card (removing a user, a
// group, audit events; replacing a password): it asks first, sends once,
// and only a change the runtime took moves the list on. A refusal leaves
// the list and the input as they were and keeps the runtime's text to show.
import { ref } from 'vue'
import { displayError } from '../../api/client.js'

// `busy` may be shared with the card's other requests so that one request
// at a time leaves the card; `ask` is the question put to the user.
export function useConfirmedAction({ translate, busy = ref(false), ask = (q) => window.confirm(q) } = {}) {
  const error = ref(null)
  const done = ref('')

  // send() makes the request; after(reply) runs once it went through and
  // may return the text that reports it. Resolves to true when the change
  // was taken, false when declined, refused or another request is running.
  async function run(question, send, after = async () => '') {
    if (busy.value) return false
    if (!ask(question)) return false
    error.value = null
    done.value = ''
    busy.value = true
    let reply
    try {
      reply = await send()
    } catch (e) {
      error.value = displayError(e, translate)
      busy.value = false
      return false
    }
    busy.value = false
    try {
      done.value = (await after(reply)) || ''
    } catch (e) {
      error.value = displayError(e, translate)
    }
    return true
  }

  return { busy, error, done, run }
}
