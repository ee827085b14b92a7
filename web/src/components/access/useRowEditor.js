// Changing one row of an access-control list in place (a user, a group):
// which row is open, its form, and a save that sends nothing when the
// body built from the form equals the one built from the row as it was,
// closes the row once the runtime takes the change, and keeps the input
// with the runtime's error when it refuses it.
import { reactive, ref } from 'vue'
import { displayError, patch } from '../../api/client.js'
import { sameValue } from '../../views/models/diff.js'

// formOf(row) → the form of a row; bodyOf(row, form) → the PATCH body;
// pathOf(row) → its address; saved() runs after a change was taken.
// `busy` may be shared with the card's other requests so that one request
// at a time leaves the card.
export function useRowEditor({ formOf, bodyOf, pathOf, saved, translate, busy = ref(false) }) {
  const editing = ref('')
  const edit = reactive({})
  const error = ref(null)

  function startEdit(row) {
    editing.value = row.id
    error.value = null
    for (const key of Object.keys(edit)) delete edit[key]
    Object.assign(edit, formOf(row))
  }

  function cancelEdit() {
    editing.value = ''
  }

  async function saveEdit(row) {
    const body = bodyOf(row, edit)
    if (sameValue(body, bodyOf(row, formOf(row)))) {
      editing.value = ''
      return
    }
    busy.value = true
    error.value = null
    try {
      await patch(pathOf(row), body, { noRetry: true })
      editing.value = ''
      await saved()
    } catch (e) {
      error.value = displayError(e, translate)
    } finally {
      busy.value = false
    }
  }

  return { editing, edit, busy, error, startEdit, cancelEdit, saveEdit }
}
