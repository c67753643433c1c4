// The usage-data switch and the reports of opened views. One copy per page:
// the stored switch is asked for once, on first use; until it answers the
// switch shows on.

import { readonly, ref } from 'vue'
import { commands, type View } from '../bindings'

export const ANALYTICS_LOAD_FAILED = 'Failed to load the usage data setting:'
export const TRACK_VIEW_FAILED = 'Failed to track view:'

const enabled = ref(true)
let loading: Promise<void> | null = null

async function load(): Promise<void> {
  try {
    enabled.value = await commands.getAnalyticsEnabled()
  } catch (error) {
    console.error(ANALYTICS_LOAD_FAILED, error)
  }
}

/** Stores the switch; `enabled` changes only once the back end has it. Rejects with the command's error. */
async function setEnabled(value: boolean): Promise<void> {
  await commands.setAnalyticsEnabled(value)
  enabled.value = value
}

/** Reports that a view opened, without waiting; a failure is only logged. */
export function trackViewOpened(view: View): void {
  commands.trackViewOpened(view).catch((error: unknown) => console.error(TRACK_VIEW_FAILED, error))
}

export function useAnalytics() {
  loading ??= load()
  return { enabled: readonly(enabled), setEnabled }
}
