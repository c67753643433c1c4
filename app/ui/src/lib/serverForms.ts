// The rules of the remote-server screens that need no page: the checks of the
// connect dialog, the server form's change tracking and the token it sends,
// which server the Servers tab shows, and the status words of each place.

import type { DeepReadonly } from 'vue'
import type { ServerDto } from '../bindings'

/** A server as the servers store hands it out. */
export type ServerRecord = DeepReadonly<ServerDto>

export const SERVER_NAME_REQUIRED = 'Give the server a name.'
export const SERVER_URL_REQUIRED = 'Enter the server’s URL.'

export const STATUS_CONNECTED = 'Connected'
export const STATUS_CONNECTING = 'Connecting…'
export const STATUS_OFFLINE = 'Offline'

/** What `addServer` is called with: trimmed name and URL, no token when none was typed. */
export interface NewServer {
  name: string
  url: string
  token: string | null
}

/** Checks the connect dialog's fields: the name first, then the URL. */
export function checkNewServer(name: string, url: string, token: string): NewServer | { error: string } {
  const trimmedName = name.trim()
  if (trimmedName === '') return { error: SERVER_NAME_REQUIRED }
  const trimmedUrl = url.trim()
  if (trimmedUrl === '') return { error: SERVER_URL_REQUIRED }
  const trimmedToken = token.trim()
  return { name: trimmedName, url: trimmedUrl, token: trimmedToken === '' ? null : trimmedToken }
}

/** The server form's fields. The token field never shows the stored token. */
export interface ServerForm {
  name: string
  url: string
  token: string
  /** The user chose to remove the stored token. */
  removeToken: boolean
}

export function formFromServer(server: ServerRecord): ServerForm {
  return { name: server.name, url: server.url, token: '', removeToken: false }
}

/** Whether saving the form would change anything. */
export function isFormChanged(form: ServerForm, server: ServerRecord): boolean {
  return (
    form.name.trim() !== server.name ||
    form.url.trim() !== server.url ||
    form.token.trim() !== '' ||
    form.removeToken
  )
}

/**
 * The token `updateServer` gets: the empty text clears the stored one, null
 * keeps it, anything else replaces it.
 */
export function tokenToSend(form: ServerForm): string | null {
  if (form.removeToken) return ''
  const token = form.token.trim()
  return token === '' ? null : token
}

/** The form after the "Remove the saved token" / "Keep the saved token" link. */
export function toggleTokenRemoval(form: ServerForm): ServerForm {
  return { ...form, token: '', removeToken: !form.removeToken }
}

/** The server the Servers tab shows: the one asked for when it exists, else the first, else none. */
export function shownServerId(servers: readonly ServerRecord[], wanted: string | null): string | null {
  if (wanted !== null && servers.some((server) => server.id === wanted)) return wanted
  return servers[0]?.id ?? null
}

/** The status word of the server pane. */
export function statusWord(online: boolean, connecting: boolean): string {
  if (online) return STATUS_CONNECTED
  return connecting ? STATUS_CONNECTING : STATUS_OFFLINE
}

/** The switcher's status beside a server that is not online; none when it is. */
export function switcherStatus(online: boolean, connecting: boolean): string | null {
  if (online) return null
  return connecting ? 'connecting…' : 'offline'
}
