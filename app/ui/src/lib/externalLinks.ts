// Links in model output open in the user's own applications, never in the
// app's window: a click on one is always stopped, and only web, mail and
// telephone addresses are handed to the shell's opener.

import { errorMessage, invokePlugin } from './ipc'

const OPENABLE_PROTOCOLS: readonly string[] = ['http:', 'https:', 'mailto:', 'tel:']

/** The absolute URL when `href` may be opened outside the app; null for anything else (relative, javascript:, data: ...). */
export function openableUrl(href: string | null): string | null {
  if (href === null) return null
  let url: URL
  try {
    url = new URL(href.trim())
  } catch {
    return null
  }
  return OPENABLE_PROTOCOLS.includes(url.protocol) ? url.href : null
}

/** Asks the shell to open `url` with the user's default application. */
export async function openExternalUrl(url: string): Promise<void> {
  try {
    await invokePlugin<null>('opener', 'open_url', { url })
  } catch (error) {
    console.error('Failed to open link:', errorMessage(error))
  }
}

/**
 * A click inside rendered output: a click on a link never navigates the
 * window; an openable link goes to the opener. Other clicks are left alone.
 */
export function handleOutputLinkClick(event: MouseEvent): void {
  const target = event.target
  if (!(target instanceof Element)) return
  const link = target.closest('a')
  if (link === null) return
  event.preventDefault()
  const url = openableUrl(link.getAttribute('href'))
  if (url !== null) void openExternalUrl(url)
}
