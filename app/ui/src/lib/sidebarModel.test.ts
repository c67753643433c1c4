import { describe, expect, it } from 'vitest'
import {
  AGENT_NAME_REQUIRED,
  PROJECT_NAME_REQUIRED,
  activityByConnection,
  checkedName,
  combinedActivity,
  isGroupedMode,
  modelForNewSession,
  orderProjects,
  sessionRows,
  sidebarGroups,
  type GroupedProject,
} from './sidebarModel'
import { isConnectionOfProfile } from './connectionId'

function project(name: string, createdAt: number, lastOpenedAt: number | null): GroupedProject {
  return { name, connectionId: `local:a/${name}`, createdAt, lastOpenedAt }
}

describe('project groups', () => {
  it('orders by last opening, or creation when never opened, newest first; ties keep the list order', () => {
    const listed = [
      project('old-open', 1, 100),
      project('never-new', 250, null),
      project('tie-first', 5, 200),
      project('recent', 2, 300),
      project('tie-second', 9, 200),
      project('never-old', 50, null),
    ]
    expect(orderProjects(listed).map((p) => p.name)).toEqual([
      'recent', 'never-new', 'tie-first', 'tie-second', 'old-open', 'never-old',
    ])
  })

  it('puts General first, then the projects in order', () => {
    const groups = sidebarGroups({
      server: null,
      generalConnectionId: 'local:a',
      projects: [project('b', 1, 10), project('c', 1, 20)],
    })
    expect(groups.map((g) => [g.connectionId, g.name, g.project?.name ?? null])).toEqual([
      ['local:a', 'General', null],
      ['local:a/c', 'c', 'c'],
      ['local:a/b', 'b', 'b'],
    ])
  })

  it('shows only the selected server, without the agent or its projects', () => {
    const groups = sidebarGroups({
      server: { connectionId: 'remote:s1', name: 'Build box' },
      generalConnectionId: 'local:a',
      projects: [project('b', 1, 10)],
    })
    expect(groups).toEqual([{ connectionId: 'remote:s1', project: null, name: 'Build box' }])
  })

  it.each([
    [false, 0, false],
    [false, 1, true],
    [false, 3, true],
    [true, 0, false],
    [true, 2, false],
  ])('server selected %j with %j projects: grouped %j', (server, count, grouped) => {
    expect(isGroupedMode(server, count)).toBe(grouped)
  })
})

describe('activity', () => {
  it('marks waiting over streaming on the same connection', () => {
    const map = activityByConnection(['local:a', 'local:a/p', 'remote:s'], ['local:a/p', 'local:b'])
    expect(Object.fromEntries(map)).toEqual({
      'local:a': 'streaming',
      'local:a/p': 'waiting',
      'remote:s': 'streaming',
      'local:b': 'waiting',
    })
  })

  it('makes an agent wait when any of its connections waits, even if another streams', () => {
    const map = activityByConnection(['local:a', 'local:b'], ['local:a/p'])
    expect(combinedActivity(map, (id) => isConnectionOfProfile(id, 'a'))).toBe('waiting')
    expect(combinedActivity(map, (id) => isConnectionOfProfile(id, 'b'))).toBe('streaming')
    expect(combinedActivity(map, (id) => isConnectionOfProfile(id, 'c'))).toBeNull()
    // The waiting project comes after the streaming General in the map's order.
    const streamingFirst = activityByConnection(['local:a'], ['local:a/p'])
    expect([...streamingFirst.keys()]).toEqual(['local:a', 'local:a/p'])
    expect(combinedActivity(streamingFirst, (id) => isConnectionOfProfile(id, 'a'))).toBe('waiting')
  })
})

describe('session rows', () => {
  it('lists the connection’s chats without drafts, most recently updated first', () => {
    const at = (seconds: number) => new Date(seconds * 1000)
    const rows = sessionRows(
      [
        { id: 'older', connectionId: 'local:a', updatedAt: at(10) },
        { id: 'draft', connectionId: 'local:a', updatedAt: at(99), draft: true as const },
        { id: 'other', connectionId: 'local:a/p', updatedAt: at(50) },
        { id: 'newer', connectionId: 'local:a', updatedAt: at(20) },
      ],
      'local:a',
    )
    expect(rows.map((row) => row.id)).toEqual(['newer', 'older'])
  })
})

describe('new sessions', () => {
  it.each([
    ['local:a', 'local:a', 'm'],
    ['local:a', 'local:a/p', 'm'],
    ['local:a/p', 'local:a', 'm'],
    ['local:a', 'local:b', null],
    ['remote:s', 'local:a', null],
    ['local:a', 'remote:s', null],
    ['remote:s', 'remote:s', 'm'],
  ])('from the chat on %s, a new chat on %s starts with model %j', (chat, target, model) => {
    expect(modelForNewSession(chat, target, 'm')).toBe(model)
  })
})

describe('names', () => {
  it.each([
    ['', AGENT_NAME_REQUIRED, { error: AGENT_NAME_REQUIRED }],
    ['   \t', AGENT_NAME_REQUIRED, { error: AGENT_NAME_REQUIRED }],
    ['  Release manager ', AGENT_NAME_REQUIRED, { name: 'Release manager' }],
    [' \n', PROJECT_NAME_REQUIRED, { error: PROJECT_NAME_REQUIRED }],
    ['api ', PROJECT_NAME_REQUIRED, { name: 'api' }],
  ])('%j gives %j', (name, blank, expected) => {
    expect(checkedName(name, blank)).toEqual(expected)
  })
})
