// One store and one HTTP client, loaded with the entry.
import axios from 'axios'
import { defineStore } from 'pinia'

const client = axios.create({ withCredentials: true, timeout: 30000 })

export const useConfigStore = defineStore('config', {
  state: () => ({ config: null }),
  actions: {
    async load() {
      try {
        this.config = (await client.get('/auth/config')).data
      } catch {
        this.config = null
      }
    },
  },
})
