import { describe, expect, it } from 'vitest'
import {
  currentConnectionId,
  defaultConnectionId,
  isConnectionOfProfile,
  LOCAL_DEFAULT_CONNECTION_ID,
  parseConnectionId,
  sameAgentConnection,
} from './connectionId'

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

describe('parseConnectionId', () => {
  const rows: Array<[string, ReturnType<typeof parseConnectionId>]> = [
    ['local:p1', { kind: 'local', profileId: 'p1', projectId: null }],
    ['local:p1/j1', { kind: 'local', profileId: 'p1', projectId: 'j1' }],
    ['local:p1/j1/x', { kind: 'local', profileId: 'p1', projectId: 'j1/x' }],
    ['remote:s1', { kind: 'remote', serverId: 's1' }],
    ['p1', null],
    ['Local:p1', null],
  ]
  for (const [id, expected] of rows) {
    it(id, () => expect(parseConnectionId(id)).toEqual(expected))
  }
})

describe('connections of an agent', () => {
  it('isConnectionOfProfile accepts the agent and its projects only', () => {
    expect(isConnectionOfProfile('local:p1', 'p1')).toBe(true)
    expect(isConnectionOfProfile('local:p1/j1', 'p1')).toBe(true)
    expect(isConnectionOfProfile('local:p10', 'p1')).toBe(false)
    expect(isConnectionOfProfile('remote:p1', 'p1')).toBe(false)
  })

  it('sameAgentConnection needs a local first id', () => {
    expect(sameAgentConnection('local:p1', 'local:p1/j1')).toBe(true)
    expect(sameAgentConnection('local:p1/j2', 'local:p1/j1')).toBe(true)
    expect(sameAgentConnection('local:p1', 'local:p2')).toBe(false)
    expect(sameAgentConnection('remote:s1', 'remote:s1')).toBe(true)
    expect(sameAgentConnection('remote:s1', 'local:s1')).toBe(false)
  })
})
