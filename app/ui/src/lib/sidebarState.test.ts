import { describe, expect, it } from 'vitest'
import { readSidebarOpen, sidebarCookie, writeSidebarOpen, type SidebarStateStores } from './sidebarState'

class MemoryStorage {
  readonly items = new Map<string, string>()
  getItem(key: string): string | null {
    return this.items.get(key) ?? null
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value)
  }
}

// What WebKitGTK does on a custom scheme: cookie writes are dropped.
class DroppingCookies {
  get cookie(): string {
    return ''
  }
  set cookie(_value: string) {}
}

function stores(cookie: string, stored: string | null): SidebarStateStores {
  const storage = new MemoryStorage()
  if (stored !== null) storage.setItem('sidebar_state', stored)
  return { cookies: { cookie }, storage }
}

describe('readSidebarOpen', () => {
  const rows: Array<[string, string | null, boolean]> = [
    ['', null, true],
    ['sidebar_state=false', null, false],
    ['sidebar_state=true', null, true],
    ['theme=x; sidebar_state=false; other=1', null, false],
    ['theme=x;sidebar_state=false', null, false],
    ['sidebar_state= false ', null, false],
    ['sidebar_state=0', null, true],
    ['sidebar_state=False', null, true],
    ['old_sidebar_state=false', null, true],
    ['sidebar_state_x=false', null, true],
    ['garbage; sidebar_state', null, true],
    ['', 'false', false],
    ['', 'true', true],
    ['sidebar_state=true', 'false', true],
    ['sidebar_state=false', 'true', false],
  ]
  for (const [cookie, stored, open] of rows) {
    it(`cookie "${cookie}", stored ${JSON.stringify(stored)} → ${open ? 'open' : 'collapsed'}`, () => {
      expect(readSidebarOpen(stores(cookie, stored))).toBe(open)
    })
  }

  it('starts open when storage is refused', () => {
    const refusing = {
      getItem: (): string | null => {
        throw new DOMException('denied', 'SecurityError')
      },
      setItem: () => {
        throw new DOMException('denied', 'SecurityError')
      },
    }
    const state = { cookies: new DroppingCookies(), storage: refusing }
    expect(readSidebarOpen(state)).toBe(true)
    expect(() => writeSidebarOpen(state, false)).not.toThrow()
  })
})

describe('writeSidebarOpen', () => {
  it('keeps the state for seven days for the whole page in the cookie', () => {
    const state = stores('', null)
    writeSidebarOpen(state, false)
    expect(state.cookies.cookie).toBe('sidebar_state=false; path=/; max-age=604800')
    expect(sidebarCookie(true)).toBe('sidebar_state=true; path=/; max-age=604800')
  })

  it('survives a restart where cookies are dropped', () => {
    const storage = new MemoryStorage()
    for (const open of [false, true, false]) {
      writeSidebarOpen({ cookies: new DroppingCookies(), storage }, open)
      expect(readSidebarOpen({ cookies: new DroppingCookies(), storage })).toBe(open)
    }
  })
})
