import { describe, expect, it } from 'vitest'
import type { ProjectDto } from '../bindings'
import type { TranscriptMessage } from '../stores/sessions'
import { isNearBottom, placeLabel, sessionLabelParts, toolCallsInOrder } from './chatLabels'

const project = { name: 'Website' } as ProjectDto

describe('the header label', () => {
  it.each([
    ['nothing selected', null, null, ['No session selected']],
    ['a project session titled New session shows only the project', { title: 'New session' }, 'Website', ['Website']],
    ['a titled project session', { title: 'Fix bug' }, 'Website', ['Website', '›', 'Fix bug']],
    ['a titled session without a place', { title: 'Fix bug' }, null, ['Fix bug']],
    ['a new session without a place', { title: 'New session' }, null, []],
  ])('%s', (_what, session, place, parts) => {
    expect(sessionLabelParts(session, place)).toEqual(parts)
  })

  it.each([
    [project, 0, 'Website'],
    ['general' as const, 2, 'General'],
    ['general' as const, 0, null],
    [null, 3, null],
  ])('place of %o with %i projects is %o', (match, count, label) => {
    expect(placeLabel(match, count)).toBe(label)
  })
})

describe('the tool call log', () => {
  it('lists every call oldest first and keeps transcript order for equal times', () => {
    const tool = (id: string, at: number) => ({
      type: 'tool' as const,
      id,
      tool: { id, name: 'read_file', status: 'completed' as const, timestamp: new Date(at) },
    })
    const messages: TranscriptMessage[] = [
      { id: 'm0', role: 'assistant', content: '', timestamp: new Date(0), blocks: [tool('late', 30), tool('a', 10)] },
      { id: 'm1', role: 'user', content: 'x', timestamp: new Date(0) },
      { id: 'm2', role: 'assistant', content: '', timestamp: new Date(0), blocks: [tool('b', 10), tool('first', 5)] },
    ]
    expect(toolCallsInOrder(messages).map((call) => call.id)).toEqual(['first', 'a', 'b', 'late'])
  })
})

describe('following the end', () => {
  it.each([
    [1000, 520, 400, true],
    [1000, 519, 400, false],
    [1000, 600, 400, true],
  ])('height %i, top %i, visible %i: near the end is %o', (height, top, visible, near) => {
    expect(isNearBottom(height, top, visible)).toBe(near)
  })
})
