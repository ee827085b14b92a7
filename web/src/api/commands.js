// Commands that may cut the page's connection to the runtime, and the wait
// for the runtime to answer again afterwards.
//
// "restart", "reboot", "installService", "uninstallService" and the task
// manager's reboot end the running process; "generateCertificates" may swap
// the certificate under the page. They are sent once (never retried) and a
// connection lost while sending counts as accepted. Then the reachability
// store reads 'waiting' and GET "/auth/login" is polled (3 s each) every 1 s
// from 1 s on; the first answer of any kind means the runtime is back, and
// the registered onRuntimeBack hooks reload the page's state. After 45 s
// without an answer the store reads 'unreachable' and the polls go on every
// 5 s until the runtime answers.
//
// After an update has started, "/device" is polled every 1.5 s for up to
// 300 s until it reports the target version.
import { defineStore } from 'pinia'
import axios from 'axios'
import { get, post } from './client.js'

export const PROBE_TIMEOUT_MS = 3000
export const RESTART_WAIT = Object.freeze({ everyMs: 1000, limitMs: 45000 })
export const UPDATE_WAIT = Object.freeze({ everyMs: 1500, limitMs: 300000 })
export const SLOW_POLL_MS = 5000
export const UPDATE_TIMEOUT_MS = 15 * 60 * 1000

// Commands after which the runtime process ends (or may be cut off).
export const DISRUPTIVE_COMMANDS = Object.freeze([
  'restart',
  'reboot',
  'installService',
  'uninstallService',
  'generateCertificates',
])
// Certificates are made on the device, which may take long on small boards;
// installing or removing the service may start a privileged helper (up to
// 20 s) and ask the desktop user for elevation.
const COMMAND_TIMEOUTS_MS = Object.freeze({
  generateCertificates: 120000,
  installService: 120000,
  uninstallService: 120000,
})

export const useReachabilityStore = defineStore('reachability', {
  state: () => ({
    // 'ok' | 'waiting' | 'unreachable'
    status: 'ok',
    // what the wait is for: a command type, 'taskManagerReboot' or 'update'
    reason: null,
    // update waits: the version asked for and the version last reported
    targetVersion: null,
    reportedVersion: null,
    // how the last wait ended: null | 'back' | 'updated' | 'not-updated'
    outcome: null,
  }),
})

const backHooks = new Set()

// Registers what reloads the page's state once the runtime answers again
// (the session store's load({ force: true })). Returns the unregistration.
export function onRuntimeBack(hook) {
  backHooks.add(hook)
  return () => backHooks.delete(hook)
}

async function runBackHooks() {
  for (const hook of [...backHooks]) {
    try {
      await hook()
    } catch {
      // One failing reload does not keep the others from running.
    }
  }
}

function isLostConnection(error) {
  if (!axios.isAxiosError(error) || error.response || axios.isCancel(error)) return false
  return error.code === 'ERR_NETWORK' || error.code === 'ECONNRESET'
}

// One answer of the runtime: reached (any HTTP reply) and, for "/device",
// the version it reports.
async function probe(url) {
  try {
    const data = await get(url, { timeout: PROBE_TIMEOUT_MS, noRetry: true })
    const version = data?.general?.version
    return { reached: true, version: typeof version === 'string' ? version : null }
  } catch (error) {
    return { reached: Boolean(error?.response), version: null }
  }
}

let currentWait = null

// Ends a wait in progress, if any, leaving the store as it is.
export function stopReachabilityWait() {
  if (!currentWait) return
  currentWait.stopped = true
  clearTimeout(currentWait.timer)
  clearTimeout(currentWait.limitTimer)
  currentWait = null
}

// Polls `url` on `plan` until `isBack(answer, wait)` holds. At the plan's
// limit `atLimit(wait)` decides: true ends the wait there, false reports the
// runtime unreachable and the polls go on every SLOW_POLL_MS.
function startWait({ reason, url, plan, isBack, atLimit, finish, patch = {} }) {
  stopReachabilityWait()
  const store = useReachabilityStore()
  store.$patch({ status: 'waiting', reason, targetVersion: null, reportedVersion: null, outcome: null, ...patch })
  const wait = { stopped: false, slow: false, timer: null, limitTimer: null, last: null, everFailed: false }
  currentWait = wait
  let done

  const end = async (outcome) => {
    stopReachabilityWait()
    store.$patch({ status: 'ok', reason: null, outcome })
    await runBackHooks()
    done(outcome)
  }

  const tick = async () => {
    const started = Date.now()
    const answer = await probe(url)
    if (wait.stopped) return
    wait.last = answer
    if (!answer.reached) wait.everFailed = true
    if (answer.version) store.reportedVersion = answer.version
    if (isBack(answer, wait)) {
      await end(finish(answer, wait))
      return
    }
    const every = wait.slow ? SLOW_POLL_MS : plan.everyMs
    wait.timer = setTimeout(tick, Math.max(0, started + every - Date.now()))
  }

  const result = new Promise((resolve) => {
    done = resolve
  })
  wait.timer = setTimeout(tick, plan.everyMs)
  wait.limitTimer = setTimeout(() => {
    if (wait.stopped) return
    if (atLimit(wait)) {
      end(finish(wait.last ?? { reached: false, version: null }, wait))
      return
    }
    wait.slow = true
    store.status = 'unreachable'
  }, plan.limitMs)
  return result
}

// Starts the wait after a command that restarts or stops the runtime.
// Resolves with 'back' once the runtime answers again.
export function waitForRestart(reason) {
  return startWait({
    reason,
    url: '/auth/login',
    plan: RESTART_WAIT,
    isBack: (answer) => answer.reached,
    atLimit: () => false,
    finish: () => 'back',
  })
}

// Starts the wait after an update was started. The runtime counts as updated
// when it reports `targetVersion`; without a target, when it reports a version
// other than `fromVersion`; with neither, when it answers after having been
// unreachable. Resolves with 'updated' or 'not-updated'.
export function waitForUpdate({ targetVersion = null, fromVersion = null } = {}) {
  const updated = (answer) => {
    if (!answer.reached) return false
    if (targetVersion) return answer.version === targetVersion
    if (fromVersion) return Boolean(answer.version) && answer.version !== fromVersion
    return false
  }
  const comparable = Boolean(targetVersion || fromVersion)
  return startWait({
    reason: 'update',
    url: '/device',
    plan: UPDATE_WAIT,
    patch: { targetVersion },
    isBack: (answer, wait) => {
      if (updated(answer)) return true
      if (!comparable) return answer.reached && wait.everFailed
      // Past the limit the runtime answering at all ends the wait.
      return wait.slow && answer.reached
    },
    // A runtime that still answers at the limit has not taken the update.
    atLimit: (wait) => Boolean(wait.last?.reached),
    finish: (answer, wait) =>
      updated(answer) || (!comparable && answer.reached && wait.everFailed) ? 'updated' : 'not-updated',
  })
}

async function sendEnding(url, body, config, reason) {
  let data = null
  try {
    data = await post(url, body, { ...config, noRetry: true })
  } catch (error) {
    if (!isLostConnection(error)) throw error
  }
  waitForRestart(reason)
  return data
}

// POSTs "/command" {type, ...extra}. Resolves with the reply's data (null when
// the connection was lost while sending a command that ends the runtime).
export async function sendCommand(type, extra = {}) {
  const body = { ...extra, type }
  const config = { noRetry: true }
  if (COMMAND_TIMEOUTS_MS[type] !== undefined) config.timeout = COMMAND_TIMEOUTS_MS[type]
  if (DISRUPTIVE_COMMANDS.includes(type)) return sendEnding('/command', body, config, type)
  return post('/command', body, config)
}

// The task manager's reboot: handled like the "reboot" command.
export function rebootTaskManager() {
  return sendEnding('/task-manager/reboot', undefined, {}, 'taskManagerReboot')
}

// POSTs "/update" {channel, version} (15 min; a lost connection counts as
// started) and starts the update wait. A refused update (422 with the update
// result) is thrown. `currentVersion` is the version running before.
export async function startUpdate(body, { currentVersion = null } = {}) {
  let data = null
  try {
    data = await post('/update', body, { timeout: UPDATE_TIMEOUT_MS, noRetry: true })
  } catch (error) {
    if (!isLostConnection(error)) throw error
  }
  const targetVersion = typeof body?.version === 'string' && body.version.trim() !== '' ? body.version.trim() : null
  waitForUpdate({ targetVersion, fromVersion: currentVersion })
  return data
}
