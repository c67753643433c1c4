// The notifications store. The notifier is not built yet: start-up loads
// nothing, and the sessions store's calls to the notifier show nothing.

/** What a notification is about. */
export interface NotificationSubject {
  connectionId: string
  sessionId: string
  /** The session's title; "Session" when the store does not know the session. */
  sessionTitle: string
  /** The session is the selected one. */
  viewing: boolean
}

/**
 * Start-up, stage three: loads the notification settings, checks the desktop
 * permission and listens for clicks on desktop notifications, which open the
 * session through `openSession`. Does nothing yet.
 */
async function initNotifications(
  _openSession: (target: { connectionId: string; sessionId: string }) => Promise<void>,
): Promise<void> {}

/** A turn ended (with the notice of an early stop, if any). Shows nothing yet. */
function notifyTurnFinished(_subject: NotificationSubject, _notice: string | null, _notified = false): void {}

/** A prompt failed with `message`. Shows nothing yet. */
function notifyTurnFailed(_subject: NotificationSubject, _message: string): void {}

/** A tool call waits for the user's approval. Shows nothing yet. */
function notifyApprovalNeeded(
  _subject: NotificationSubject,
  _toolCallId: string,
  _toolName: string,
  _subagent: string | null,
  _notified = false,
): void {}

export function useNotifications() {
  return { initNotifications, notifyTurnFinished, notifyTurnFailed, notifyApprovalNeeded }
}
