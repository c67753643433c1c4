// The notifications store. A stub until the notifications subsystem fills it in.

/**
 * Start-up, stage three: loads the notification settings, checks the desktop
 * permission and listens for clicks on desktop notifications. Stub: does nothing.
 */
async function initNotifications(): Promise<void> {}

export function useNotifications() {
  return { initNotifications }
}
