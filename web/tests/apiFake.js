// A scriptable stand-in for the runtime's HTTP API, used as the axios adapter:
// each call goes to `handler(config)`, which returns a reply
// { status, data, headers } (data as the wire text or a value to encode),
// or throws/rejects to play a network failure.
import axios from 'axios'
import { createApiClient } from '../src/api/client.js'

export function networkError(config) {
  return new axios.AxiosError('Network Error', 'ERR_NETWORK', config, {})
}

export function timeoutError(config) {
  return new axios.AxiosError('timeout of 3000ms exceeded', 'ECONNABORTED', config, {})
}

export function page(url) {
  const u = new URL(url)
  return { protocol: u.protocol, hostname: u.hostname, host: u.host, origin: u.origin }
}

// A fake API: `calls` records every request as {method, url, headers, data,
// timeout, at} in order; `handler` answers.
export function fakeApi(handler, { location = page('https://device.example:8443/'), cookies = '', sleep } = {}) {
  const calls = []
  const events = new EventTarget()
  const seen = []
  for (const name of ['zk-runtime-auth-expired', 'zk-runtime-password-change-required', 'zk-runtime-certificates-generated']) {
    events.addEventListener(name, (e) => seen.push(e.type))
  }
  const env = { location: () => location, cookies: () => cookies, events: () => events }
  if (sleep) env.sleep = sleep
  const client = createApiClient(env)
  client.api.defaults.adapter = async (config) => {
    const headers = Object.fromEntries(
      Object.entries(config.headers.toJSON()).map(([key, value]) => [key.toLowerCase(), value]),
    )
    calls.push({
      method: config.method,
      url: config.url,
      headers,
      data: config.data,
      timeout: config.timeout,
      at: Date.now(),
    })
    const reply = await handler(config, calls.length - 1)
    const response = {
      status: reply.status ?? 200,
      statusText: '',
      headers: reply.headers ?? {},
      data: typeof reply.data === 'string' || reply.data === undefined ? (reply.data ?? '') : JSON.stringify(reply.data),
      config,
      request: {},
    }
    if (response.status >= 200 && response.status < 300) return response
    throw new axios.AxiosError(
      `Request failed with status code ${response.status}`,
      response.status < 500 ? 'ERR_BAD_REQUEST' : 'ERR_BAD_RESPONSE',
      config,
      {},
      response,
    )
  }
  return { client, calls, events: seen }
}
