// The user's feedback from the chat. It is sent whether or not usage data is
// shared, since the user chose to send it.

import { commands, type FeedbackKind } from '../bindings'

/** The longest message the back end accepts, in characters. */
export const FEEDBACK_MAX_LENGTH = 5000

/**
 * Sends one report; the message goes as typed (the back end trims it), a
 * blank e-mail as none. Rejects with the command's error.
 */
export async function sendFeedback(kind: FeedbackKind, message: string, email: string): Promise<void> {
  const trimmedEmail = email.trim()
  await commands.sendFeedback(kind, message, trimmedEmail === '' ? null : trimmedEmail)
}
