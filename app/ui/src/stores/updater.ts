// The updater state, one per page. A stub until updates are wired in: no
// check runs, so the update dialog never opens.

import { readonly, ref } from 'vue'

const isOpen = ref(false)

/** Start-up, last stage: checks once for an update. Stub: does nothing. */
async function checkForUpdates(): Promise<void> {}

export function useUpdater() {
  return { isOpen: readonly(isOpen), checkForUpdates }
}
