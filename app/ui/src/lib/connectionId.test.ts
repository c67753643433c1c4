import { describe, expect, it } from 'vitest'
import { currentConnectionId, defaultConnectionId, LOCAL_DEFAULT_CONNECTION_ID } from './connectionId'

const profile = { embeddedConnectionId: 'local:p1' }
const project = { connectionId: 'local:p1/j1' }
const server = { connectionId: 'remote:s1' }

describe('currentConnectionId', () => {
  type Row = [string, typeof server | null, typeof project | null, typeof profile | null, string]
  const rows: Row[] = [
    ['nothing loaded', null, null, null, LOCAL_DEFAULT_CONNECTION_ID],
    ['an agent', null, null, profile, 'local:p1'],
    ['an agent and its project', null, project, profile, 'local:p1/j1'],
    ['a server wins over a project', server, project, profile, 'remote:s1'],
    ['a server before any agent loaded', server, null, null, 'remote:s1'],
  ]
  for (const [name, activeServer, activeProject, activeProfile, expected] of rows) {
    it(name, () => {
      expect(currentConnectionId({ activeServer, activeProject, activeProfile })).toBe(expected)
    })
  }
})

describe('defaultConnectionId', () => {
  it('is "local:default" until an agent is active', () => {
    expect(defaultConnectionId(null)).toBe('local:default')
    expect(defaultConnectionId(profile)).toBe('local:p1')
  })
})
