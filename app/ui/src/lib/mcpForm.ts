// The MCP server form's rows: turning key/value rows into the maps a server
// entry stores, and a server record back into rows.

export interface KeyValueRow {
  key: string
  value: string
}

export type RowsToMap = { map: Record<string, string> } | { error: string }

/** The text of a key given twice: "{label} '{key}' is listed twice". */
export function listedTwiceText(label: string, key: string): string {
  return `${label} '${key}' is listed twice`
}

/**
 * Trims the keys, skips rows whose key is blank, keeps values as typed;
 * the first key seen twice is an error and nothing is returned.
 */
export function rowsToMap(rows: readonly KeyValueRow[], label: string): RowsToMap {
  const map: Record<string, string> = {}
  const seen = new Set<string>()
  for (const row of rows) {
    const key = row.key.trim()
    if (key === '') continue
    if (seen.has(key)) return { error: listedTwiceText(label, key) }
    seen.add(key)
    map[key] = row.value
  }
  return { map }
}

/** The rows of a stored map, in its order. */
export function mapToRows(map: Readonly<Record<string, string>>): KeyValueRow[] {
  return Object.entries(map).map(([key, value]) => ({ key, value }))
}

/** An empty timeout field means the default; whole numbers from 1 on are valid. */
export function parseTimeout(field: string | number | null): { ok: true; value: number | null } | { ok: false } {
  if (field === null || field === '') return { ok: true, value: null }
  const value = typeof field === 'number' ? field : Number(field)
  if (!Number.isInteger(value) || value < 1) return { ok: false }
  return { ok: true, value }
}
