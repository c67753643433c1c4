// The sentences the page shows for a failed command: the error object's own
// message, or for a failed prompt a better sentence built from the object's
// extra fields (who holds a locked session; what the provider's HTTP error
// means and when to try again).
import { errorMessage, isAppError } from './ipc'

const TERMINAL_PUNCTUATION = ['.', '!', '?']

/** A wait in seconds as people say it: "45 s", "2 min", "1 h", "2 h 1 min". */
export function formatRetryDelay(seconds: number): string {
  if (seconds < 60) return `${seconds} s`
  const minutes = Math.ceil(seconds / 60)
  if (minutes < 60) return `${minutes} min`
  const hours = Math.floor(minutes / 60)
  const rest = minutes % 60
  return rest !== 0 ? `${hours} h ${rest} min` : `${hours} h`
}

function httpOpening(status: number): string {
  if (status === 429) return 'Rate limited by the provider'
  if (status === 529 || status === 503) return 'The provider is overloaded'
  if (status === 401 || status === 403) return 'The provider rejected the API key'
  return `The provider returned HTTP ${status}`
}

/** The sentence for an "http_error" object. */
export function httpErrorText(error: {
  status: number
  providerMessage?: string | null
  retryAfterSecs?: number | null
}): string {
  let text = httpOpening(error.status)
  if (typeof error.providerMessage === 'string' && error.providerMessage !== '') {
    text += `: ${error.providerMessage}`
  }
  if (!TERMINAL_PUNCTUATION.some((mark) => text.endsWith(mark))) text += '.'
  if (error.retryAfterSecs !== null && error.retryAfterSecs !== undefined) {
    text += ` Try again in ${formatRetryDelay(error.retryAfterSecs)}.`
  }
  return text
}

/** The sentence shown for a failed prompt, and handed to its notification. */
export function userFacingError(value: unknown): string {
  if (!isAppError(value)) return errorMessage(value)
  switch (value.kind) {
    case 'session_locked':
      return `Busy — this session is mid-turn in another process (pid ${value.pid} on ${value.host}). Try again once it finishes.`
    case 'http_error':
      return httpErrorText(value)
    default:
      return value.message
  }
}
