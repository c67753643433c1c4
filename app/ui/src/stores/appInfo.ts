// What the shell tells about the application itself: its version, asked
// once per page.

import { readonly, ref } from 'vue'
import { invokePlugin } from '../lib/ipc'

export const VERSION_FAILED = 'Failed to read the application version:'

const version = ref<string | null>(null)
let asked: Promise<void> | null = null

async function ask(): Promise<void> {
  try {
    version.value = await invokePlugin<string>('app', 'version')
  } catch (error) {
    console.error(VERSION_FAILED, error)
  }
}

/** Asks the shell for the version on the first call; later calls share that answer. Never rejects. */
function loadVersion(): Promise<void> {
  asked ??= ask()
  return asked
}

export function useAppInfo() {
  return { version: readonly(version), loadVersion }
}
