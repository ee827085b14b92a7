// Signing out from a page: one request at a time, and the login page
// afterwards whatever the runtime answered, since this page has forgotten
// the session either way.
import { ref } from 'vue'
import { useRouter } from 'vue-router'
import { useSessionStore } from '../../stores/session.js'

export function useLogout() {
  const router = useRouter()
  const session = useSessionStore()
  const loggingOut = ref(false)

  async function logout() {
    if (loggingOut.value) return
    loggingOut.value = true
    try {
      await session.logout()
    } finally {
      loggingOut.value = false
      router.replace({ name: 'login' })
    }
  }

  return { logout, loggingOut }
}
