import { describe, expect, it } from 'vitest'
import { currentConnectionId, defaultConnectionId, LOCAL_DEFAULT_CONNECTION_ID } from './connectionId'

const profile = { embeddedConnectionId: 'local:p1' }
const project = { connectionId: 'local:p1/j1' }
const server = { connectionId: 'remote:s1' }

describe('currentConnectionId', () => {
  const rows = [
    { name: 'nothing loaded', activeServer: null, activeProject: null, activeProfile: null, expected: LOCAL_DEFAULT_CONNECTION_ID },
    { name: 'an agent', activeServer: null, activeProject: null, activeProfile: profile, expected: 'local:p1' },
    { name: 'an agent and its project', activeServer: null, activeProject: project, activeProfile: profile, expected: 'local:p1/j1' },
    { name: 'a server wins over a project', activeServer: server, activeProject: project, activeProfile: profile, expected: 'remote:s1' },
    { name: 'a server before any agent loaded', activeServer: server, activeProject: null, activeProfile: null, expected: 'remote:s1' },
  ]
  for (const { name, expected, ...selection } of rows) {
    it(name, () => expect(currentConnectionId(selection)).toBe(expected))
  }
})

describe('defaultConnectionId', () => {
  it('is "local:default" until an agent is active', () => {
    expect(defaultConnectionId(null)).toBe('local:default')
    expect(defaultConnectionId(profile)).toBe('local:p1')
  })
})
