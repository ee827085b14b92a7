// The page table: every address of the interface, the page it shows and
// who may open it. The guard (guard.js) reads the access rule of each row;
// the navigation reads the same table, so a page is offered exactly when
// the guard would let the user in.
//
// Access rules:
//   { public: true }            anyone (only the login page)
//   { login: true }             any signed-in user, no capability
//   { any: [codes] }            a signed-in user holding at least one code
//   { all: [codes] }            a signed-in user holding every code
// A row may also carry `developerMode: true` (the page needs the
// DEVELOPER_MODE_ENABLED preference on) and `dashboard: true` (a candidate
// for the default page, tried in table order).

const LoginView = () => import('../views/LoginView.vue')
const ChangePasswordView = () => import('../views/ChangePasswordView.vue')
const InitializationView = () => import('../views/InitializationView.vue')
const DetailsView = () => import('../views/DetailsView.vue')
const GeneralView = () => import('../views/GeneralView.vue')
const SecurityView = () => import('../views/SecurityView.vue')
const SettingsView = () => import('../views/SettingsView.vue')
const AboutView = () => import('../views/AboutView.vue')
const DeveloperModeView = () => import('../views/DeveloperModeView.vue')
const AccessControlView = () => import('../views/AccessControlView.vue')
const ForbiddenView = () => import('../views/ForbiddenView.vue')
const NotFoundView = () => import('../views/NotFoundView.vue')
const NotAvailableView = () => import('../views/NotAvailableView.vue')

const TOOL_CAPABILITIES = Object.freeze([
  'remote-desktop.view',
  'file-transfer.read',
  'file-transfer.write',
  'vnc-gateway.use',
  'vnc-generic.use',
  'network-proxy.ad-hoc',
  'rdp-gateway.use',
])

// Pages whose own view is not written yet keep their address and their
// guard, and say that the feature is not available on this device.
export const PAGES = Object.freeze([
  { path: '/login', name: 'login', access: { public: true }, component: LoginView },
  { path: '/change-password', name: 'change-password', access: { login: true }, component: ChangePasswordView },
  { path: '/initialization', name: 'initialization', access: { login: true }, component: InitializationView },
  {
    path: '/remote-desktop',
    name: 'remote-desktop',
    access: { any: ['remote-desktop.view'] },
    component: NotAvailableView,
  },
  {
    path: '/vnc',
    name: 'vnc',
    access: { any: ['vnc-gateway.use', 'vnc-generic.use', 'network-proxy.ad-hoc'] },
    component: NotAvailableView,
  },
  { path: '/rdp', name: 'rdp', access: { any: ['rdp-gateway.use'] }, component: NotAvailableView },
  {
    path: '/file-transfer',
    name: 'file-transfer',
    access: { any: ['file-transfer.read', 'file-transfer.write'] },
    component: NotAvailableView,
  },
  // The home is never shown: the guard always sends it on.
  { path: '/', name: 'home', access: { login: true }, component: NotFoundView },
  { path: '/tools', name: 'tools', access: { any: TOOL_CAPABILITIES }, component: NotAvailableView },
  {
    path: '/details',
    name: 'details',
    access: { any: ['runtime.status.view', 'runtime-update.manage', 'device.manage', 'connections.disconnect'] },
    dashboard: true,
    component: DetailsView,
  },
  {
    path: '/general',
    name: 'general',
    access: {
      any: [
        'system-settings.manage',
        'runtime-service.manage',
        'system.reboot',
        'network-discovery.view',
        'runtime-logs.view',
        'remote-console.use',
        'task-manager.view',
      ],
    },
    dashboard: true,
    component: GeneralView,
  },
  { path: '/security', name: 'security', access: { any: ['connections.manage'] }, dashboard: true, component: SecurityView },
  { path: '/network', name: 'network', access: { any: ['network.manage'] }, dashboard: true, component: NotAvailableView },
  { path: '/routing', name: 'routing', access: { any: ['routing.manage'] }, dashboard: true, component: NotAvailableView },
  {
    path: '/vnc-gateway',
    name: 'vnc-gateway',
    access: { any: ['connection-resources.manage'] },
    dashboard: true,
    component: NotAvailableView,
  },
  {
    path: '/rdp-gateway',
    name: 'rdp-gateway',
    access: { any: ['connection-resources.manage'] },
    dashboard: true,
    component: NotAvailableView,
  },
  {
    path: '/web-bookmarks',
    name: 'web-bookmarks',
    access: { any: ['connection-resources.manage'] },
    dashboard: true,
    component: NotAvailableView,
  },
  { path: '/console', name: 'console', access: { any: ['remote-console.use'] }, dashboard: true, component: NotAvailableView },
  {
    path: '/settings',
    name: 'settings',
    access: { any: ['system-settings.manage'] },
    dashboard: true,
    component: SettingsView,
  },
  { path: '/about', name: 'about', access: { any: ['runtime.status.view'] }, dashboard: true, component: AboutView },
  {
    path: '/developer-mode',
    name: 'developer-mode',
    access: { all: ['developer.manage'] },
    developerMode: true,
    dashboard: true,
    component: DeveloperModeView,
  },
  {
    path: '/access-control',
    name: 'access-control',
    access: { any: ['access-control.manage', 'audit.view'] },
    dashboard: true,
    component: AccessControlView,
  },
  { path: '/forbidden', name: 'forbidden', access: { login: true }, component: ForbiddenView },
])

// Every address outside the table: the not-found page, for signed-in users.
export const NOT_FOUND_PAGE = Object.freeze({
  path: null,
  name: 'not-found',
  access: { login: true },
  component: NotFoundView,
})

// The page row of a route name, or null.
export function pageByName(name) {
  if (name === NOT_FOUND_PAGE.name) return NOT_FOUND_PAGE
  return PAGES.find((p) => p.name === name) ?? null
}

// Addresses that only lead elsewhere: a misspelling kept for old links, the
// former names of the details page, the log and process views that moved
// into the general page, and the former /dashboard/ prefix. Query and hash
// go along with the redirect.
export const REDIRECTS = Object.freeze([
  { path: '/remote-desktp', redirect: '/remote-desktop' },
  { path: '/overview', redirect: '/details' },
  { path: '/dashboard/details', redirect: '/details' },
  { path: '/logs', redirect: '/general' },
  { path: '/processes', redirect: '/general' },
  ...[
    'general',
    'security',
    'network',
    'routing',
    'vnc-gateway',
    'rdp-gateway',
    'web-bookmarks',
    'developer-mode',
    'about',
  ].map((page) => ({ path: `/dashboard/${page}`, redirect: `/${page}` })),
])

export const routes = [
  ...PAGES.map((page) => ({ path: page.path, name: page.name, component: page.component, meta: { page } })),
  ...REDIRECTS.map((r) => ({ path: r.path, redirect: r.redirect })),
  { path: '/:pathMatch(.*)*', name: 'not-found', component: NotFoundView, meta: { page: NOT_FOUND_PAGE } },
]
