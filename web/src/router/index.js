// The router: browser-history addresses, the page table and the guard.
import { createRouter, createWebHistory } from 'vue-router'
import { routes } from './routes.js'

export function createAppRouter() {
  return createRouter({ history: createWebHistory(), routes })
}
