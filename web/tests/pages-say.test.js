// The pages say what the user needs before acting: how to get the first
// password, that registering sets the administrator's password, why a
// command or "Disconnect all" cannot be used, that a planned page is not
// available here, and what each right means. Rendered server-side.
import { describe, expect, it } from 'vitest'
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { createPinia } from 'pinia'
import { createI18n } from 'vue-i18n'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { routes } from '../src/router/routes.js'
import en from '../src/i18n/en-US/index.js'
import { useSessionStore } from '../src/stores/session.js'
import LoginView from '../src/views/LoginView.vue'
import InitializationView from '../src/views/InitializationView.vue'
import DetailsView from '../src/views/DetailsView.vue'
import CommandsCard from '../src/components/general/CommandsCard.vue'
import PermissionEditor from '../src/components/access/PermissionEditor.vue'
import AppLayout from '../src/components/AppLayout.vue'

async function render(component, { props = {}, permissions = {}, mode = 'modern', dev = {}, config = {}, path = '/not-a-page' } = {}) {
  const app = createSSRApp({ render: () => (component ? h(component, props) : h(RouterView)) })
  const pinia = createPinia()
  app.use(pinia)
  app.use(createI18n({ legacy: false, locale: 'en-US', messages: { 'en-US': en } }))
  const router = createRouter({ history: createMemoryHistory(), routes })
  app.use(router)
  await router.push(path)
  await router.isReady()
  const session = useSessionStore(pinia)
  const granted = {}
  for (const code of Object.keys(permissions)) granted[code] = true
  session.$patch({ loaded: true, mode, signedIn: true, permissions: granted, device: dev, config, session: { id: 's1' } })
  return renderToString(app)
}

// The elements of `html` that carry `attribute`, as their opening tags.
function tagsWith(html, attribute) {
  return html.match(new RegExp(`<[^>]*${attribute}[^>]*>`, 'g')) ?? []
}

describe('first steps', () => {
  it.each([
    ['the generated password in force', { initialCredentials: true }, true],
    ['a password of its own', { initialCredentials: false }, false],
  ])('the login page with %s', async (_what, config, shown) => {
    const html = await render(LoginView, { config })
    expect(html.includes('-show-initial-admin-password')).toBe(shown)
    expect(html.includes('data-field="first-password"')).toBe(shown)
  })

  it.each([
    ['modern', true],
    ['legacy', false],
  ])('the registration page in the %s mode says that it sets the administrator password: %s', async (mode, shown) => {
    const html = await render(InitializationView, { mode })
    expect(html.includes('data-field="sets-admin-password"')).toBe(shown)
    if (shown) expect(html).toContain('administrator account &quot;admin&quot;')
  })
})

describe('controls that cannot act say why', () => {
  it.each([
    ['a build without a restarter', false, true],
    ['a build that restarts', true, false],
  ])('restart in %s', async (_what, restartAvailable, disabled) => {
    const html = await render(CommandsCard, {
      permissions: { 'runtime-service.manage': 1 },
      dev: { general: { serviceExists: true, restartAvailable } },
    })
    const [button] = tagsWith(html, 'data-command="restart"')
    expect(button).toBeDefined()
    expect(/\sdisabled/.test(button)).toBe(disabled)
    expect(html.includes('data-reason="restart"')).toBe(disabled)
    expect(/\sdisabled/.test(tagsWith(html, 'data-command="reboot"')[0] ?? '')).toBe(false)
  })

  it.each([
    ['no VPN connection', { connected: false }, true],
    ['a VPN connection', { connected: true }, false],
  ])('"Disconnect all" with %s', async (_what, vpn, disabled) => {
    const html = await render(DetailsView, {
      permissions: { 'connections.disconnect': 1, 'runtime.status.view': 1 },
      dev: { general: { controlConnectionsAmount: 0, vpn } },
    })
    const [button] = tagsWith(html, 'data-action="disconnect-all"')
    expect(button).toBeDefined()
    expect(/\sdisabled/.test(button)).toBe(disabled)
    expect(html.includes('data-field="disconnect-reason"')).toBe(disabled)
  })

  it.each(['/console', '/network', '/vnc-gateway', '/remote-desktop', '/tools'])(
    'the planned page %s says it is not available on this device',
    async (path) => {
      const html = await render(null, {
        path,
        permissions: { 'remote-console.use': 1, 'network.manage': 1, 'connection-resources.manage': 1, 'remote-desktop.view': 1 },
      })
      expect(html).toContain('data-page="not-available"')
      expect(html).toContain('This feature is not available on this device.')
      expect(html).not.toContain('data-page="not-found"')
    },
  )
})

describe('rights and the frame', () => {
  it('groups the rights by area with label, description and code', async () => {
    const html = await render(PermissionEditor, { props: { codes: ['audit.view', 'vpn.use', 'access-control.manage'] } })
    expect(html.indexOf('data-area="network"')).toBeLessThan(html.indexOf('data-area="access"'))
    expect(html).toContain('Read the audit log')
    expect(html).toContain('See who changed what, and when.')
    expect(html).toContain('>audit.view<')
    expect(html).toContain('name="permissions.audit.view"')
  })

  it.each([
    ['a signed-in user', 'modern', {}, true],
    ['the single-password mode with a password', 'legacy', { settingsRequireAuth: true }, true],
    ['the single-password mode without one', 'legacy', { settingsRequireAuth: false }, false],
  ])('the frame for %s offers the user menu and the logout: %s', async (_what, mode, config, shown) => {
    const html = await render(AppLayout, { mode, config })
    expect(html.includes('data-action="user-menu"')).toBe(shown)
    expect(html.includes('data-action="logout"')).toBe(shown)
    expect(html).toContain('data-action="open-menu"')
    expect(html).toContain('data-action="close-menu"')
  })
})
