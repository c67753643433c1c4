// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { createApp, h, nextTick, type App } from 'vue'
import type { TranscriptTool } from '../../stores/sessions'
import ToolCallLog from './ToolCallLog.vue'

let app: App | null = null
afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
})

function mount(calls: TranscriptTool[]): HTMLElement {
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(ToolCallLog, { calls }) })
  app.mount(root)
  return root
}

describe('ToolCallLog', () => {
  it('says so when there are no calls', () => {
    expect(mount([]).textContent).toBe('No tool calls in this session yet.')
  })

  it('lists each call with its mark, label and two-digit time of day, and opens its details', async () => {
    const at = new Date(2026, 0, 2, 3, 4, 5)
    const root = mount([
      { id: 'a', name: 'search', status: 'completed', input: { pattern: 'foo', path: 'src' }, output: 'x.ts:1', timestamp: at },
      { id: 'b', name: 'list_dir', status: 'in_progress', timestamp: at },
    ])
    const rows = [...root.querySelectorAll('li')]
    const time = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(at)
    expect(time).toMatch(/03.04.05/)
    expect(rows.map((row) => row.querySelector('button')?.textContent)).toEqual([
      `✓searchfoo · src${time}▼`,
      `list_dir.${time}▼`,
    ])
    rows[1]?.querySelector('button')?.click()
    await nextTick()
    expect(rows[1]?.textContent).toContain('No details available')
    rows[0]?.querySelector('button')?.click()
    await nextTick()
    expect(rows[0]?.querySelector('[data-tool-output] pre')?.textContent).toBe('x.ts:1')
    expect(rows[0]?.querySelector('[data-tool-input]')).toBeNull()
  })
})
