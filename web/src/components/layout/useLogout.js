// Signing out from a page: one request at a time, and the login page
// afterwards whatever the runtime answered, since this page has forgotten
// the session either way. The login page then says that the user signed out.
import { ref } from 'vue'
import { useRouter } from 'vue-router'
import { useSessionStore } from '../../stores/session.js'
import { setFlash } from './flash.js'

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
      setFlash('common.signedOut')
      router.replace({ name: 'login' })
    }
  }

  return { logout, loggingOut }
}
