// Changing a user or group in place: an unchanged form sends nothing, a
// change goes out once without retries and closes the row, and a refusal
// keeps the row open with the input and the runtime's text.
import { beforeEach, describe, expect, it, vi } from 'vitest'

const calls = []
let reply = async () => ({})

vi.mock('../src/api/client.js', () => ({
  patch: (url, body, config) => {
    calls.push({ url, body, config })
    return reply(url, body)
  },
  displayError: (e) => ({ code: e.code ?? '', message: e.shown ?? 'Request failed' }),
}))

const { useRowEditor } = await import('../src/components/access/useRowEditor.js')

const row = { id: 'g1', name: 'ops', description: '' }
function editor(saved = vi.fn()) {
  return {
    saved,
    ...useRowEditor({
      formOf: (r) => ({ name: r.name, description: r.description }),
      bodyOf: (_r, form) => ({ name: form.name.trim(), description: form.description }),
      pathOf: (r) => `/access-control/groups/${r.id}`,
      saved,
    }),
  }
}

describe('row editor', () => {
  beforeEach(() => {
    calls.length = 0
    reply = async () => ({})
  })

  it('closes without a request when the body is unchanged', async () => {
    const e = editor()
    e.startEdit(row)
    expect(e.editing.value).toBe('g1')
    e.edit.name = ' ops '
    await e.saveEdit(row)
    expect(calls).toEqual([])
    expect(e.editing.value).toBe('')
    expect(e.saved).not.toHaveBeenCalled()
  })

  it('sends a change once, closes the row and reports it', async () => {
    const e = editor()
    e.startEdit(row)
    e.edit.name = 'operators'
    await e.saveEdit(row)
    expect(calls).toEqual([
      { url: '/access-control/groups/g1', body: { name: 'operators', description: '' }, config: { noRetry: true } },
    ])
    expect(e.editing.value).toBe('')
    expect(e.busy.value).toBe(false)
    expect(e.saved).toHaveBeenCalledTimes(1)
  })

  it('keeps the row open with the input and the error when refused', async () => {
    reply = async () => {
      throw Object.assign(new Error('x'), { code: 'CONFLICT', shown: 'A group with this name exists' })
    }
    const e = editor()
    e.startEdit(row)
    e.edit.name = 'admins'
    await e.saveEdit(row)
    expect(e.editing.value).toBe('g1')
    expect(e.edit.name).toBe('admins')
    expect(e.error.value).toEqual({ code: 'CONFLICT', message: 'A group with this name exists' })
    expect(e.busy.value).toBe(false)
    expect(e.saved).not.toHaveBeenCalled()
    // Opening the row again starts from the row and forgets the error.
    e.startEdit(row)
    expect(e.edit.name).toBe('ops')
    expect(e.error.value).toBe(null)
  })
})
