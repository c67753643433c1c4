import { describe, expect, it } from 'vitest'
import { listedTwiceText, mapToRows, parseTimeout, rowsToMap } from './mcpForm'

describe('rowsToMap', () => {
  it('trims keys, skips blank keys and keeps values as typed', () => {
    expect(rowsToMap([{ key: ' A ', value: ' 1 ' }, { key: '  ', value: 'x' }, { key: 'B', value: '' }], 'Header')).toEqual({
      map: { A: ' 1 ', B: '' },
    })
  })

  it('a key given twice (after trimming) is an error naming the label and key', () => {
    const rows = [{ key: 'API_KEY', value: '1' }, { key: ' API_KEY ', value: '2' }, { key: 'X', value: '' }, { key: 'X', value: '' }]
    expect(rowsToMap(rows, 'Environment variable')).toEqual({ error: "Environment variable 'API_KEY' is listed twice" })
    expect(listedTwiceText('Header', 'Authorization')).toBe("Header 'Authorization' is listed twice")
  })

  it('a stored map becomes rows in its order', () => {
    expect(mapToRows({ B: '2', A: '1' })).toEqual([{ key: 'B', value: '2' }, { key: 'A', value: '1' }])
  })
})

describe('parseTimeout', () => {
  const rows: Array<[string | number | null, ReturnType<typeof parseTimeout>]> = [
    ['', { ok: true, value: null }],
    [null, { ok: true, value: null }],
    [30, { ok: true, value: 30 }],
    ['45', { ok: true, value: 45 }],
    [0, { ok: false }],
    [1.5, { ok: false }],
    [-3, { ok: false }],
  ]
  for (const [field, expected] of rows) {
    it(`${JSON.stringify(field)} → ${JSON.stringify(expected)}`, () => expect(parseTimeout(field)).toEqual(expected))
  }
})
