import { describe, expect, it } from 'vitest'
import { openableUrl } from './externalLinks'

describe('openableUrl', () => {
  const rows: Array<[string | null, string | null]> = [
    ['https://example.com/a?b=1#c', 'https://example.com/a?b=1#c'],
    ['http://example.com', 'http://example.com/'],
    ['  https://example.com/x ', 'https://example.com/x'],
    ['mailto:me@example.com', 'mailto:me@example.com'],
    ['tel:+4912345', 'tel:+4912345'],
    ['javascript:alert(1)', null],
    ['JavaScript:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['file:///etc/passwd', null],
    ['./notes.md', null],
    ['/index.html', null],
    ['#top', null],
    ['', null],
    [null, null],
  ]
  for (const [href, expected] of rows) {
    it(`${JSON.stringify(href)} → ${JSON.stringify(expected)}`, () => expect(openableUrl(href)).toBe(expected))
  }
})
