// The connections store over the real bindings and bridge wrappers, with a
// stand-in for the shell's bridge whose command answers the test releases.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ConnectionDescriptor } from '../bindings'
import type { EventHandler, VelmoranBridge } from '../lib/ipc'

type Store = typeof import('./connections')

interface PendingCall {
  cmd: string
  args: Record<string, unknown> | undefined
  resolve: (value: unknown) => void
  reject: (error: unknown) => void
}

// Every command call waits until the test answers it.
function installBridge() {
  const calls: PendingCall[] = []
  const listeners = new Map<string, EventHandler<unknown>[]>()
  const bridge: VelmoranBridge = {
    invoke: (cmd, args) =>
      new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject })),
    listen: async (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler])
      return () => {}
    },
    once: async () => () => {},
    emit: async () => {},
    emitTo: async () => {},
  }
  vi.stubGlobal('window', { __VELMORAN__: Object.freeze(bridge) })
  let nextEventId = 0
  return {
    calls,
    // The call made `index`-th, which the test expects to exist.
    call(index: number): PendingCall {
      const found = calls[index]
      if (found === undefined) throw new Error(`no call #${index}: ${calls.length} made`)
      return found
    },
    // The calls of one command, answered or not.
    callsOf: (cmd: string) => calls.filter((call) => call.cmd === cmd),
    deliver(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) {
        handler({ event, id: nextEventId++, payload })
      }
    },
    listened: () => [...listeners.keys()],
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

function embedded(id: string): ConnectionDescriptor {
  return {
    id,
    name: 'Local',
    kind: 'embedded',
    canEditHostConfig: true,
    supportsDelete: true,
    status: 'connected',
  }
}
function remote(id: string, name: string): ConnectionDescriptor {
  return {
    id,
    name,
    kind: 'remote_ws',
    canEditHostConfig: false,
    supportsDelete: false,
    status: 'connected',
    url: 'ws://127.0.0.1:9/ws',
  }
}

let bridge: ReturnType<typeof installBridge>
let store: Store
let consoleError: ReturnType<typeof vi.spyOn>

beforeEach(async () => {
  bridge = installBridge()
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
  // Module-level state: every test starts from a fresh store.
  vi.resetModules()
  store = await import('./connections')
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('refreshConnections', () => {
  it('replaces the list with the answer, and keeps it when listing fails', async () => {
    const { connections, isLive, refreshConnections } = store.useConnections()
    const first = refreshConnections()
    expect(bridge.calls.map((call) => [call.cmd, call.args])).toEqual([['list_connections', {}]])
    bridge.call(0).resolve([embedded('local:p1'), embedded('local:p1/site')])
    await first
    expect(connections.value.map((c) => c.id)).toEqual(['local:p1', 'local:p1/site'])
    expect(isLive('local:p1/site')).toBe(true)
    expect(isLive('local:p2')).toBe(false)

    const failed = refreshConnections()
    bridge.call(1).reject({ kind: 'other', message: 'boom' })
    await expect(failed).resolves.toBeUndefined()
    expect(connections.value.map((c) => c.id)).toEqual(['local:p1', 'local:p1/site'])
    expect(consoleError).toHaveBeenCalledWith('Failed to list connections:', {
      kind: 'other',
      message: 'boom',
    })
  })

  it("fetches a server's work folder once, the first time it is listed", async () => {
    const { refreshConnections, workDirs } = store.useConnections()
    const list = async (answer: ConnectionDescriptor[]) => {
      const done = refreshConnections()
      bridge.callsOf('list_connections').at(-1)?.resolve(answer)
      await done
    }
    await list([embedded('local:p1'), remote('remote:s1', 'Alpha')])
    expect(bridge.callsOf('get_connection_work_dir').map((call) => call.args)).toEqual([
      { connectionId: 'remote:s1' },
    ])
    bridge.call(1).resolve('/srv/alpha')
    await settle()
    expect(workDirs.value).toEqual({ 'remote:s1': '/srv/alpha' })

    await list([embedded('local:p1'), remote('remote:s1', 'Alpha'), remote('remote:s2', 'beta')])
    expect(bridge.callsOf('get_connection_work_dir').map((call) => call.args)).toEqual([
      { connectionId: 'remote:s1' },
      { connectionId: 'remote:s2' },
    ])
  })
})

describe('work folders', () => {
  it('loads once: a second load while the first runs sends nothing', async () => {
    const { loadWorkDir, workDirs } = store.useConnections()
    const first = loadWorkDir('local:p1')
    const second = loadWorkDir('local:p1')
    await second
    expect(bridge.callsOf('get_connection_work_dir')).toHaveLength(1)
    bridge.call(0).resolve('/home/u/.velmoran/p1/workspace')
    await first
    expect(workDirs.value['local:p1']).toBe('/home/u/.velmoran/p1/workspace')
    await loadWorkDir('local:p1')
    expect(bridge.callsOf('get_connection_work_dir')).toHaveLength(1)
  })

  it('keeps a failure as its message; a load then sends nothing, a refresh clears it', async () => {
    const { loadWorkDir, refreshWorkDir, workDirs, workDirErrors } = store.useConnections()
    const failed = loadWorkDir('local:p1/site')
    bridge.call(0).reject({ kind: 'starting', message: 'the agent is still starting up' })
    await failed
    expect(workDirErrors.value).toEqual({ 'local:p1/site': 'the agent is still starting up' })
    expect(workDirs.value).toEqual({})
    await loadWorkDir('local:p1/site')
    expect(bridge.calls).toHaveLength(1)

    const refreshed = refreshWorkDir('local:p1/site')
    // The waiting state shows while the new request runs.
    expect(workDirErrors.value).toEqual({})
    bridge.call(1).resolve('/src/site')
    await refreshed
    expect(workDirs.value).toEqual({ 'local:p1/site': '/src/site' })
    expect(workDirErrors.value).toEqual({})
    // A refused call (a plain string from the shell) is kept as that text.
    const refused = refreshWorkDir('local:p1/site')
    bridge.call(2).reject('state not managed')
    await refused
    expect(workDirErrors.value).toEqual({ 'local:p1/site': 'state not managed' })
    expect(workDirs.value).toEqual({})
    expect(consoleError).not.toHaveBeenCalled()
  })

  for (const olderArrives of ['after', 'before'] as const) {
    it(`lets a refresh win over an older request answered ${olderArrives} it`, async () => {
      const { loadWorkDir, refreshWorkDir, workDirs, workDirErrors } = store.useConnections()
      const older = loadWorkDir('remote:s1')
      const newer = refreshWorkDir('remote:s1')
      expect(bridge.callsOf('get_connection_work_dir')).toHaveLength(2)
      const olderCall = bridge.call(0)
      const newerCall = bridge.call(1)
      if (olderArrives === 'before') {
        olderCall.reject({ kind: 'not_found', message: 'old answer' })
        await older
        expect(workDirErrors.value).toEqual({})
        newerCall.resolve('/new')
      } else {
        newerCall.resolve('/new')
        await newer
        olderCall.resolve('/old')
      }
      await Promise.all([older, newer])
      expect(workDirs.value).toEqual({ 'remote:s1': '/new' })
      expect(workDirErrors.value).toEqual({})
    })
  }
})

describe('initConnections', () => {
  it('lists, then lists again on "project:stopped" and "embedded:ready"', async () => {
    const { isLive, workDirs } = store.useConnections()
    const started = store.initConnections()
    expect(bridge.callsOf('list_connections')).toHaveLength(1)
    bridge.call(0).resolve([embedded('local:p1'), embedded('local:p1/site')])
    await started
    expect(bridge.listened().sort()).toEqual(['embedded:ready', 'project:stopped'])
    expect(isLive('local:p1/site')).toBe(true)

    bridge.deliver('embedded:ready', {
      profileId: 'p1',
      projectId: 'site',
      connectionId: 'local:p1/site',
    })
    expect(bridge.calls.slice(1).map((call) => [call.cmd, call.args])).toEqual([
      ['list_connections', {}],
      ['get_connection_work_dir', { connectionId: 'local:p1/site' }],
    ])
    bridge.call(1).resolve([embedded('local:p1'), embedded('local:p1/site')])
    bridge.call(2).resolve('/src/site')
    await settle()
    expect(workDirs.value).toEqual({ 'local:p1/site': '/src/site' })

    bridge.deliver('project:stopped', { connectionId: 'local:p1/site' })
    expect(bridge.calls.slice(3).map((call) => call.cmd)).toEqual(['list_connections'])
    bridge.call(3).resolve([embedded('local:p1')])
    await settle()
    expect(isLive('local:p1/site')).toBe(false)
    // The stopped connection's folder stays for the views.
    expect(workDirs.value).toEqual({ 'local:p1/site': '/src/site' })
    expect(consoleError).not.toHaveBeenCalled()
  })

  it('rejects when a listener cannot be installed', async () => {
    vi.stubGlobal('window', {
      __VELMORAN__: {
        invoke: async () => [],
        listen: async () => {
          throw new Error('no listeners here')
        },
      },
    })
    await expect(store.initConnections()).rejects.toThrow('no listeners here')
  })
})
