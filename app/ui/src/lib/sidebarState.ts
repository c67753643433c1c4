// The sidebar's open state survives restarts; the narrow-window sheet has its
// own flag and is never stored.
//
// The state is written to the cookie "sidebar_state" and, under the same
// name, to local storage: WebKitGTK keeps no cookies for custom URI schemes,
// so on the app's own scheme the cookie never reads back and local storage is
// what actually persists. The cookie, when present, wins.

export const SIDEBAR_STATE_KEY = 'sidebar_state'
export const SIDEBAR_COOKIE_MAX_AGE_SECONDS = 604800
/** Windows this wide or narrower show the sidebar as a sliding sheet. */
export const NARROW_WINDOW_QUERY = '(max-width: 768px)'

/** Where the state is kept: `document` and `window.localStorage` in the page. */
export interface SidebarStateStores {
  cookies: { cookie: string }
  storage: Pick<Storage, 'getItem' | 'setItem'> | null
}

function cookieValue(cookies: string, name: string): string | null {
  for (const entry of cookies.split(';')) {
    const separator = entry.indexOf('=')
    if (separator < 0) continue
    if (entry.slice(0, separator).trim() === name) return entry.slice(separator + 1).trim()
  }
  return null
}

function storedValue(storage: SidebarStateStores['storage']): string | null {
  try {
    return storage?.getItem(SIDEBAR_STATE_KEY) ?? null
  } catch {
    // Storage can be refused (a security error); the default applies then.
    return null
  }
}

/** The initial open state: open unless the stored state is exactly "false". */
export function readSidebarOpen(stores: SidebarStateStores): boolean {
  const stored = cookieValue(stores.cookies.cookie, SIDEBAR_STATE_KEY) ?? storedValue(stores.storage)
  return stored !== 'false'
}

/** The assignment to `document.cookie` that stores the open state. */
export function sidebarCookie(open: boolean): string {
  return `${SIDEBAR_STATE_KEY}=${open}; path=/; max-age=${SIDEBAR_COOKIE_MAX_AGE_SECONDS}`
}

export function writeSidebarOpen(stores: SidebarStateStores, open: boolean): void {
  stores.cookies.cookie = sidebarCookie(open)
  try {
    stores.storage?.setItem(SIDEBAR_STATE_KEY, String(open))
  } catch {
    // A refused write only loses the state at the next start.
  }
}
