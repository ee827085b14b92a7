// The state of one preferences form: the values it was loaded with (from
// the session's "/device" reply), the values being edited, and a save that
// POSTs "/preferences" with only the changed keys. A failed save keeps what
// the user typed and holds the error for display; a successful one reloads
// the device status and starts again from the saved values.
import { computed, reactive, ref } from 'vue'
import { displayError, post } from '../../api/client.js'
import { useSessionStore } from '../../stores/session.js'
import { changedKeys, isEmptyBody, pick } from '../../views/models/diff.js'

// `translate` (the page's t) words the client's own network messages.
export function usePreferencesForm(keys, { toForm = (v) => v, fromForm = (f) => f, translate } = {}) {
  const session = useSessionStore()
  const loaded = ref({})
  const form = reactive({})
  const saving = ref(false)
  const error = ref(null)
  const saved = ref(false)

  function load() {
    const values = pick(session.device?.preferences, keys)
    loaded.value = values
    for (const key of Object.keys(form)) delete form[key]
    Object.assign(form, toForm(JSON.parse(JSON.stringify(values))))
  }

  const body = computed(() => changedKeys(loaded.value, fromForm(form), keys))
  const dirty = computed(() => !isEmptyBody(body.value))

  // `extra` carries write-only values (passwords) that are never loaded.
  async function save(extra = {}) {
    const data = { ...body.value, ...extra }
    saved.value = false
    error.value = null
    if (isEmptyBody(data)) return true
    saving.value = true
    try {
      await post('/preferences', data)
    } catch (e) {
      error.value = displayError(e, translate)
      saving.value = false
      return false
    }
    try {
      await session.refreshDevice()
      load()
    } catch {
      // The save went through; without a fresh status the sent values are
      // what the runtime now holds.
      loaded.value = { ...loaded.value, ...body.value }
    }
    saving.value = false
    saved.value = true
    return true
  }

  return { form, loaded, body, dirty, saving, error, saved, load, save }
}
