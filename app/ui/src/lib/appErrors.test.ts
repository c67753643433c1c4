import { describe, expect, it } from 'vitest'
import { formatRetryDelay, httpErrorText, userFacingError } from './appErrors'
import { errorMessage } from './ipc'

describe('formatRetryDelay', () => {
  it.each([
    [0, '0 s'],
    [45, '45 s'],
    [59, '59 s'],
    [60, '1 min'],
    [61, '2 min'],
    [120, '2 min'],
    [3599, '1 h'],
    [3600, '1 h'],
    [3601, '1 h 1 min'],
    [7260, '2 h 1 min'],
  ])('%i seconds read "%s"', (seconds, text) => {
    expect(formatRetryDelay(seconds)).toBe(text)
  })
})

describe('httpErrorText', () => {
  it.each([
    [{ status: 429, providerMessage: 'slow down', retryAfterSecs: 90 }, 'Rate limited by the provider: slow down. Try again in 2 min.'],
    [{ status: 500, providerMessage: '', retryAfterSecs: null }, 'The provider returned HTTP 500.'],
    [{ status: 503, providerMessage: 'busy!', retryAfterSecs: null }, 'The provider is overloaded: busy!'],
    [{ status: 529, providerMessage: 'why?', retryAfterSecs: 30 }, 'The provider is overloaded: why? Try again in 30 s.'],
    [{ status: 401, providerMessage: 'bad key', retryAfterSecs: null }, 'The provider rejected the API key: bad key.'],
    [{ status: 403, providerMessage: 'Forbidden.', retryAfterSecs: null }, 'The provider rejected the API key: Forbidden.'],
    [{ status: 418, providerMessage: 'teapot' }, 'The provider returned HTTP 418: teapot.'],
  ])('%o reads "%s"', (error, text) => {
    expect(httpErrorText(error)).toBe(text)
  })
})

describe('userFacingError', () => {
  it('shows a locked session with its holder, whatever its message says', () => {
    const error = { kind: 'session_locked', message: 'ignored', pid: 42, host: 'box' }
    expect(userFacingError(error)).toBe(
      'Busy — this session is mid-turn in another process (pid 42 on box). Try again once it finishes.',
    )
  })

  it('builds the sentence of an HTTP error from its fields', () => {
    const error = {
      kind: 'http_error',
      message: 'HTTP 429: slow down',
      status: 429,
      retryAfterSecs: null,
      providerMessage: 'slow down',
    }
    expect(userFacingError(error)).toBe('Rate limited by the provider: slow down.')
  })

  it('shows the message of every other kind', () => {
    expect(userFacingError({ kind: 'not_found', message: 'no such profile' })).toBe(
      'no such profile',
    )
  })

  it('shows plain texts and objects without a message as text', () => {
    expect(userFacingError('Command nope not found')).toBe('Command nope not found')
    const noMessage = { kind: 'other' }
    expect(userFacingError(noMessage)).toBe(errorMessage(noMessage))
    expect(userFacingError(noMessage)).toBe('[object Object]')
    expect(userFacingError(new Error('boom'))).toBe('boom')
  })
})
