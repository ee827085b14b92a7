// The cards of the general, security, settings and access pages rendered
// (server-side, no browser) for several users: each shows only what its
// capabilities allow, carries the selectors other tests rely on, and shows
// device and user texts as text.
import { describe, expect, it } from 'vitest'
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { createPinia } from 'pinia'
import { createI18n } from 'vue-i18n'
import { createMemoryHistory, createRouter } from 'vue-router'
import { routes } from '../src/router/routes.js'
import en from '../src/i18n/en-US/index.js'
import { useSessionStore } from '../src/stores/session.js'
import CommandsCard from '../src/components/general/CommandsCard.vue'
import LogsCard from '../src/components/general/LogsCard.vue'
import ProcessesCard from '../src/components/general/ProcessesCard.vue'
import NearRuntimesCard from '../src/components/general/NearRuntimesCard.vue'
import DateTimeCard from '../src/components/general/DateTimeCard.vue'
import NtpCard from '../src/components/general/NtpCard.vue'
import AutoRebootCard from '../src/components/general/AutoRebootCard.vue'
import SwitchesCard from '../src/components/settings/SwitchesCard.vue'
import MaintenanceCard from '../src/components/settings/MaintenanceCard.vue'
import UsersCard from '../src/components/access/UsersCard.vue'
import GroupsCard from '../src/components/access/GroupsCard.vue'
import PoliciesCard from '../src/components/access/PoliciesCard.vue'
import SessionsCard from '../src/components/access/SessionsCard.vue'
import AuditCard from '../src/components/access/AuditCard.vue'
import AccessControlView from '../src/views/AccessControlView.vue'
import GeneralView from '../src/views/GeneralView.vue'
import SecurityView from '../src/views/SecurityView.vue'
import SettingsView from '../src/views/SettingsView.vue'

function device(overrides = {}) {
  return {
    preferences: { remoteConsoleEnabled: false, ntpBackend: '<i>chrony</i>', ...overrides.preferences },
    features: { ntpServer: true },
    general: { serviceExists: true, dateAndTime: '2026-12-16T10:00:00', timezone: 'Europe/Rome', ...overrides.general },
  }
}

async function render(component, { props = {}, permissions = {}, mode = 'modern', dev = device() } = {}) {
  const app = createSSRApp({ render: () => h(component, props) })
  const pinia = createPinia()
  app.use(pinia)
  app.use(createI18n({ legacy: false, locale: 'en-US', messages: { 'en-US': en } }))
  const router = createRouter({
    history: createMemoryHistory(),
    routes,
  })
  app.use(router)
  await router.push('/not-a-page')
  const session = useSessionStore(pinia)
  const granted = {}
  for (const code of Object.keys(permissions)) granted[code] = true
  session.$patch({ loaded: true, mode, signedIn: true, permissions: granted, device: dev, session: { id: 's1' } })
  return renderToString(app)
}

describe('general page cards', () => {
  it.each([
    ['every command right, service installed', { 'runtime-service.manage': 1, 'system.reboot': 1 }, ['uninstallService', 'restart', 'reboot', 'generateCertificates'], ['installService']],
    ['reboot only', { 'system.reboot': 1 }, ['reboot'], ['restart', 'uninstallService', 'generateCertificates']],
  ])('commands for %s', async (_what, permissions, shown, hidden) => {
    const html = await render(CommandsCard, { permissions })
    for (const type of shown) expect(html).toContain(`data-command="${type}"`)
    for (const type of hidden) expect(html).not.toContain(`data-command="${type}"`)
  })

  it('renders no commands card without a command right', async () => {
    expect(await render(CommandsCard, { permissions: { 'network-discovery.view': 1 } })).not.toContain('data-section="commands"')
  })

  it('gives the log view its container and the other cards their forms', async () => {
    expect(await render(LogsCard)).toContain('data-field="logs"')
    expect(await render(ProcessesCard)).toContain('data-action="refresh-processes"')
    expect(await render(NearRuntimesCard)).toContain('data-action="search-near-runtimes"')
    const clock = await render(DateTimeCard, { props: { time: '2026-12-16T11:22:33' } })
    expect(clock).toContain('2026-12-16T11:22:33')
    expect(clock).toContain('Europe/Rome')
    const ntp = await render(NtpCard)
    expect(ntp).toContain('&lt;i&gt;chrony&lt;/i&gt;')
    expect(ntp).toContain('name="ntpServerEnabled"')
    expect(await render(NtpCard, { dev: { ...device(), features: { ntpServer: false } } })).not.toContain('name="ntpServerEnabled"')
    expect(await render(AutoRebootCard)).toContain('name="autoRebootTime"')
  })
})

describe('security page cards', () => {
  it('offers a write-only password only where asked', async () => {
    const props = {
      section: 'remote-access',
      title: 'Remote',
      keys: ['connectionsEnabled'],
      labels: { connectionsEnabled: 'Allow' },
      passwordKey: 'connectionsPassword',
      passwordLabel: 'Password',
    }
    const html = await render(SwitchesCard, { props, permissions: { 'connections.manage': 1 } })
    expect(html).toContain('name="connectionsEnabled"')
    expect(html).toContain('name="connectionsPassword"')
    expect(html).toContain('data-action="save-remote-access"')
    const plain = await render(SwitchesCard, { props: { ...props, passwordKey: '' } })
    expect(plain).not.toContain('type="password"')
  })

  it.each([
    ['every tool', { 'remote-console.use': 1, 'task-manager.view': 1, 'system.reboot': 1 }, ['/console', '/general#processes', 'data-action="reboot"']],
    ['only the console', { 'remote-console.use': 1 }, ['/console']],
  ])('maintenance tools for %s', async (_what, permissions, shown) => {
    const html = await render(MaintenanceCard, { permissions })
    for (const part of shown) expect(html).toContain(part)
    if (!permissions['system.reboot']) expect(html).not.toContain('data-action="reboot"')
    expect(html).toContain('message info')
  })

  it('hides the maintenance card without any tool right', async () => {
    expect(await render(MaintenanceCard, { permissions: { 'connections.manage': 1 } })).not.toContain('data-section="maintenance"')
  })
})

describe('access page cards', () => {
  const codes = ['vpn.use', 'audit.view']
  const groups = [{ id: 'g1', name: '<script>x</script>', description: 'ops & co', memberCount: 2, permissions: { 'vpn.use': true } }]

  it('has the new-user form with its stable names', async () => {
    const html = await render(UsersCard, { props: { codes, groups }, permissions: { 'access-control.manage': 1 } })
    for (const part of ['name="username"', 'name="displayName"', 'name="password"', 'data-action="create-user"']) expect(html).toContain(part)
    expect(html).toContain('&lt;script&gt;x&lt;/script&gt;')
    expect(html).not.toContain('<script>x</script>')
  })

  it('lists groups and policies with their texts escaped and locked policies disabled', async () => {
    const g = await render(GroupsCard, { props: { codes, groups } })
    expect(g).toContain('ops &amp; co')
    expect(g).not.toContain('<script>x</script>')
    const policies = [
      { capability: 'vpn.use', public: true, locked: false },
      { capability: 'audit.view', public: false, locked: true },
    ]
    const p = await render(PoliciesCard, { props: { policies } })
    expect(p).toMatch(/data-policy="vpn.use"[^>]*><input[^>]*checked/)
    expect(p).not.toMatch(/data-policy="vpn.use"[^>]*><input[^>]*disabled/)
    expect(p).toMatch(/data-policy="audit.view"[^>]*><input[^>]*disabled/)
  })

  it('offers removal of each group and keeps the new-group form', async () => {
    const g = await render(GroupsCard, { props: { codes, groups } })
    expect(g).toMatch(/data-group="&lt;script&gt;x&lt;\/script&gt;"[\s\S]*data-action="delete-group"/)
    expect(g).toContain('data-action="create-group"')
  })

  it.each([
    ['an administrator', { 'access-control.manage': 1, 'audit.view': 1 }, true],
    ['a viewer with audit.view only', { 'audit.view': 1 }, false],
  ])('shows the audit clearing to %s: %s', async (_what, permissions, shown) => {
    const html = await render(AuditCard, { permissions })
    expect(html.includes('data-action="clear-audit"')).toBe(shown)
    expect(html).toContain('data-action="audit-refresh"')
  })

  it('renders the sessions and audit cards before their data arrives', async () => {
    expect(await render(SessionsCard)).toContain('data-section="sessions"')
    expect(await render(AuditCard)).toContain('data-action="audit-next"')
  })
})

describe('pages', () => {
  it.each([
    [GeneralView, 'general'],
    [SecurityView, 'security'],
    [SettingsView, 'settings'],
    [AccessControlView, 'access-control'],
  ])('%#: renders inside the layout with data-page %s', async (view, name) => {
    const html = await render(view, { permissions: { 'access-control.manage': 1, 'connections.manage': 1, 'system-settings.manage': 1 } })
    expect(html).toContain(`data-page="${name}"`)
    expect(html).toContain('data-action="logout"')
  })

  it.each([
    ['an administrator', { 'access-control.manage': 1, 'audit.view': 1 }, 'modern', ['users', 'groups', 'policies', 'sessions', 'audit'], []],
    ['an auditor', { 'audit.view': 1 }, 'modern', ['audit'], ['users', 'groups', 'policies', 'sessions']],
    ['a manager without audit.view', { 'access-control.manage': 1 }, 'modern', ['users', 'sessions'], ['audit']],
    ['the single-password mode', {}, 'legacy', [], ['users', 'audit']],
  ])('access control for %s', async (_what, permissions, mode, shown, hidden) => {
    const html = await render(AccessControlView, { permissions, mode })
    for (const s of shown) expect(html).toContain(`data-section="${s}"`)
    for (const s of hidden) expect(html).not.toContain(`data-section="${s}"`)
    if (mode === 'legacy') expect(html).toContain('message info')
  })
})
