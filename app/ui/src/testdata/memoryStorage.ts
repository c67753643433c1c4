// Local storage for tests that run outside a page: a Map behind the Storage
// methods the stores use.

import { vi } from 'vitest'

export function installMemoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial))
  const storage = {
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, String(value)),
    removeItem: (key: string) => void items.delete(key),
    clear: () => items.clear(),
  }
  vi.stubGlobal('localStorage', storage)
  return items
}
