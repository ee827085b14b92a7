// The destructive actions of the access-control page (removing users,
// groups, audit events, resetting a password): nothing is sent until the
// user agrees, a request goes out once, a refusal keeps the list as it was
// with the runtime's text, and only a change that went through moves on.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'

vi.mock('../src/api/client.js', () => ({
  displayError: (e) => ({ code: e.code ?? '', message: e.shown ?? 'Request failed' }),
}))

const { useConfirmedAction } = await import('../src/components/access/useConfirmedAction.js')

function refusal(code, shown) {
  return Object.assign(new Error(shown), { code, shown })
}

describe('confirmed action', () => {
  let asked
  let send
  let after
  beforeEach(() => {
    asked = []
    send = vi.fn(async () => ({ deleted: 3 }))
    after = vi.fn(async (reply) => `removed ${reply.deleted}`)
  })

  function action(answer, busy) {
    return useConfirmedAction({ busy, ask: (q) => (asked.push(q), answer) })
  }

  it('sends nothing when the user declines', async () => {
    const a = action(false)
    expect(await a.run('Delete?', send, after)).toBe(false)
    expect(asked).toEqual(['Delete?'])
    expect(send).not.toHaveBeenCalled()
    expect(after).not.toHaveBeenCalled()
    expect(a.busy.value).toBe(false)
  })

  it('sends once and moves on with the reply when agreed', async () => {
    const a = action(true)
    expect(await a.run('Delete?', send, after)).toBe(true)
    expect(send).toHaveBeenCalledTimes(1)
    expect(after).toHaveBeenCalledWith({ deleted: 3 })
    expect(a.done.value).toBe('removed 3')
    expect(a.error.value).toBeNull()
    expect(a.busy.value).toBe(false)
  })

  it.each([
    ['the built-in administrator', refusal('ERR_USER_DELETE', 'the built-in administrator cannot be deleted')],
    ['a group with members', refusal('ERR_GROUP_IN_USE', 'group is in use')],
    ['markup in the text', refusal('ERR_X', '<img src=x onerror=alert(1)>')],
    ['a lost connection', new Error('Network Error')],
  ])('keeps the list and shows the refusal for %s', async (_what, failure) => {
    const a = action(true)
    a.done.value = 'an earlier success'
    send.mockRejectedValueOnce(failure)
    expect(await a.run('Delete?', send, after)).toBe(false)
    expect(after).not.toHaveBeenCalled()
    expect(a.error.value).toEqual({ code: failure.code ?? '', message: failure.shown ?? 'Request failed' })
    expect(a.done.value).toBe('')
    expect(a.busy.value).toBe(false)
  })

  it('clears an earlier refusal on the next success', async () => {
    const a = action(true)
    send.mockRejectedValueOnce(refusal('ERR_X', 'no'))
    await a.run('Delete?', send, after)
    expect(a.error.value?.message).toBe('no')
    await a.run('Delete?', send, after)
    expect(a.error.value).toBeNull()
  })

  it('lets one request at a time leave the card, sharing its busy flag', async () => {
    const busy = ref(false)
    const a = action(true, busy)
    let release
    send.mockImplementationOnce(() => new Promise((resolve) => (release = resolve)))
    const first = a.run('Delete one?', send, after)
    await vi.waitFor(() => expect(release).toBeTypeOf('function'))
    expect(busy.value).toBe(true)
    expect(await a.run('Delete two?', send, after)).toBe(false)
    expect(asked).toEqual(['Delete one?'])
    release({ deleted: 1 })
    expect(await first).toBe(true)
    expect(send).toHaveBeenCalledTimes(1)
    expect(busy.value).toBe(false)

    busy.value = true
    expect(await a.run('Delete three?', send, after)).toBe(false)
    expect(send).toHaveBeenCalledTimes(1)
  })

  it('reports a reload that fails after the change went through', async () => {
    const a = action(true)
    after.mockRejectedValueOnce(refusal('ERR_RUNTIME_REQUEST_FAILED', 'Request failed'))
    expect(await a.run('Delete?', send, after)).toBe(true)
    expect(a.error.value?.message).toBe('Request failed')
  })
})
