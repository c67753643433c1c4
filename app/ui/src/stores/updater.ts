// The updater state, one per page, shared by every user of it: the update a
// start-up check found, the dialog that offers it, and the download that
// installs it. The shell's updater plugin does the work (feed, signature,
// replacing the executable); its process plugin restarts the application.

import { readonly, ref } from 'vue'
import { errorMessage, invokePlugin, openChannel } from '../lib/ipc'

/** The plugin's record of a found update. */
export interface Update {
  rid: number
  version: string
  currentVersion: string
  date: string | null
  body: string
}

/** What the download reports, in order: Started, a Progress per piece, Finished. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

/** The console line of a failed check. */
export const UPDATE_CHECK_FAILED = 'update check failed'

const isOpen = ref(false)
const isDownloading = ref(false)
const downloadProgress = ref(0)
const error = ref<string | null>(null)
const update = ref<Update | null>(null)
let checked = false

/** Start-up, last stage: asks the feed once per page; a failure only logs. */
async function checkForUpdates(): Promise<void> {
  if (checked) return
  checked = true
  try {
    const found = await invokePlugin<Update | null>('updater', 'check')
    if (found) {
      update.value = found
      isOpen.value = true
    }
  } catch (failure) {
    console.error(UPDATE_CHECK_FAILED, failure)
  }
}

/** Downloads and installs the kept update, then restarts into it. */
async function installUpdate(): Promise<void> {
  const found = update.value
  if (!found) return
  isDownloading.value = true
  downloadProgress.value = 0
  error.value = null
  let received = 0
  let expected = 0
  const onEvent = (message: DownloadEvent) => {
    switch (message.event) {
      case 'Started':
        expected = message.data.contentLength ?? 0
        break
      case 'Progress':
        received += message.data.chunkLength
        downloadProgress.value = expected > 0 ? Math.min(1, received / expected) : 0
        break
      case 'Finished':
        downloadProgress.value = 1
        break
    }
  }
  try {
    const channel = await openChannel<DownloadEvent>(onEvent)
    try {
      await invokePlugin('updater', 'download_and_install', { rid: found.rid, onEvent: channel.id })
    } finally {
      channel.close()
    }
    await invokePlugin('process', 'restart')
  } catch (failure) {
    error.value = errorMessage(failure)
    isDownloading.value = false
  }
}

/** Closes the dialog for this run; the update stays kept. */
function dismiss(): void {
  isOpen.value = false
}

export function useUpdater() {
  return {
    isOpen: readonly(isOpen),
    isDownloading: readonly(isDownloading),
    downloadProgress: readonly(downloadProgress),
    error: readonly(error),
    update: readonly(update),
    checkForUpdates,
    installUpdate,
    dismiss,
  }
}
