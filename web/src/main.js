// The application's entry: the interface settings, the message catalogue of
// the chosen language, the store and the router, then the mount on #app.
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import './styles/main.css'
import 'virtual:lumora-icons.css'
import { createAppI18n, loadCatalogue } from './i18n/index.js'
import { loadUiSettings } from './stores/uiSettings.js'
import { createAppRouter } from './router/index.js'
import { startStagingCleanup } from './startup/staging.js'
import { followColourScheme } from './startup/favicon.js'

async function start() {
  followColourScheme()
  const settings = loadUiSettings(window.localStorage)
  const i18n = createAppI18n(settings.language)
  await loadCatalogue(i18n, settings.language)
  const app = createApp(App)
  app.use(createPinia())
  app.use(i18n)
  app.use(createAppRouter())
  app.mount('#app')
  startStagingCleanup()
}

start()
