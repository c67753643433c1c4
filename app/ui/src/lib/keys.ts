// Keyboard shortcuts the root decides on. Predicates only: the handlers that
// act on them are installed by documentHandlers.ts and the sidebar provider.

/** The modifier and key fields of a keydown event. */
export interface KeyChord {
  key: string
  ctrlKey: boolean
  metaKey: boolean
  altKey: boolean
}

/**
 * Keys that would reload the page: F5 with or without modifiers, and R (either
 * case, so Ctrl+Shift+R too) with Ctrl or Cmd but without Alt. A reload would
 * drop every store and listener of the running page, so these are swallowed.
 */
export function isReloadKey(chord: KeyChord): boolean {
  if (chord.key === 'F5') return true
  return (chord.key === 'r' || chord.key === 'R') && (chord.ctrlKey || chord.metaKey) && !chord.altKey
}

/** Ctrl+B or Cmd+B toggles the sidebar, wherever the focus is. */
export function isSidebarToggleKey(chord: KeyChord): boolean {
  return chord.key === 'b' && (chord.ctrlKey || chord.metaKey)
}
