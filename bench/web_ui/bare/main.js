// The smallest application on the interface's libraries: a store filled by
// one HTTP call at start (as the interface's guard loads its session), a
// message catalogue and a router with one lazily loaded page. Its entry is
// what the same packages cost before any code of ours.
import { createApp } from 'vue'
import { createRouter, createWebHistory } from 'vue-router'
import { createPinia } from 'pinia'
import { createI18n } from 'vue-i18n'
import App from './App.vue'
import { useConfigStore } from './store.js'

const i18n = createI18n({
  legacy: false,
  locale: 'en-US',
  fallbackLocale: 'en-US',
  messages: { 'en-US': { login: { title: 'Sign in' } } },
})
const router = createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/login', name: 'login', component: () => import('./LoginPage.vue') },
    { path: '/:pathMatch(.*)*', redirect: '/login' },
  ],
})

const app = createApp(App).use(createPinia()).use(i18n).use(router)
useConfigStore().load()
app.mount('#app')
