// The notifications store over the real bindings: when a toast shows, when a
// desktop notification goes out, the permission, the toasts' lifetime and
// what a click opens. The bridge answers at once; the window's visibility and
// focus are the test's.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { NotificationSettingsDto, ProfileDto, ServerDto } from '../bindings'
import { installAnsweringBridge, type Answer } from '../testdata/answeringBridge'

type Store = typeof import('./notifications')

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

function profile(id: string, name: string): ProfileDto {
  return {
    id,
    name,
    description: '',
    icon: 'bot',
    color: '',
    template: 'general',
    createdAt: 1,
    isActive: id === 'p1',
    onboarded: true,
    embeddedConnectionId: `local:${id}`,
    dir: `/data/profiles/${id}`,
    sharedMemory: false,
  }
}
function server(id: string, name: string): ServerDto {
  return { id, name, url: 'http://127.0.0.1:9', hasAuthToken: false, createdAt: 1, isActive: false, connectionId: `remote:${id}` }
}

const screen = { visible: true, focused: true }
let bridge: ReturnType<typeof installAnsweringBridge>
let store: Store
let opened: { connectionId: string; sessionId: string }[]
let consoleError: ReturnType<typeof vi.spyOn>

interface Setup {
  settings?: NotificationSettingsDto
  granted?: boolean
  requestAnswer?: Answer
  profiles?: ProfileDto[]
  servers?: ServerDto[]
}

async function start(setup: Setup = {}) {
  vi.resetModules()
  bridge = installAnsweringBridge({
    get_notification_settings: () => setup.settings ?? { turnFinished: true, approvalNeeded: true },
    save_notification_settings: () => null,
    'plugin:notification|is_permission_granted': () => setup.granted ?? true,
    'plugin:notification|request_permission': setup.requestAnswer ?? (() => 'granted'),
    'plugin:notification|notify': () => null,
    'plugin:window|unminimize': () => null,
    'plugin:window|show': () => null,
    'plugin:window|set_focus': () => null,
    list_profiles: () => setup.profiles ?? [profile('p1', 'Agent')],
    list_profile_templates: () => [],
    list_servers: () => setup.servers ?? [],
  })
  const profiles = await import('./profiles')
  const servers = await import('./servers')
  await profiles.loadProfiles()
  await servers.refreshServers()
  store = await import('./notifications')
  stubDocument()
  opened = []
  await store.initNotifications(async (target) => {
    opened.push(target)
  })
  return store.useNotifications()
}

function subject(viewing = false, sessionTitle = 'Fix the build', connectionId = 'local:p1') {
  return { connectionId, sessionId: 's1', sessionTitle, viewing }
}

const notified = () => bridge.callsOf('plugin:notification|notify').map((call) => call.args?.options)

// Stubbed once the modules are loaded: Vue's DOM runtime wants a real document at import.
function stubDocument(): void {
  vi.stubGlobal('document', {
    get visibilityState() {
      return screen.visible ? 'visible' : 'hidden'
    },
    hasFocus: () => screen.focused,
  })
}

beforeEach(() => {
  screen.visible = true
  screen.focused = true
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('where a notification goes', () => {
  type Raise = 'finished' | 'approval'
  const rows: {
    name: string
    visible: boolean
    focused: boolean
    viewing: boolean
    notified: boolean
    settings: NotificationSettingsDto
    raise: Raise
    expected: 'toast' | 'os' | 'nothing'
  }[] = [
    { name: 'in front, another session', visible: true, focused: true, viewing: false, notified: false, settings: { turnFinished: true, approvalNeeded: true }, raise: 'finished', expected: 'toast' },
    { name: 'in front, this session', visible: true, focused: true, viewing: true, notified: false, settings: { turnFinished: true, approvalNeeded: true }, raise: 'finished', expected: 'nothing' },
    { name: 'hidden, this session', visible: false, focused: false, viewing: true, notified: false, settings: { turnFinished: true, approvalNeeded: true }, raise: 'finished', expected: 'os' },
    { name: 'visible but unfocused, this session', visible: true, focused: false, viewing: true, notified: false, settings: { turnFinished: true, approvalNeeded: true }, raise: 'approval', expected: 'os' },
    { name: 'hidden, another session', visible: false, focused: true, viewing: false, notified: false, settings: { turnFinished: true, approvalNeeded: true }, raise: 'approval', expected: 'os' },
    { name: 'already notified by the back end', visible: false, focused: false, viewing: false, notified: true, settings: { turnFinished: true, approvalNeeded: true }, raise: 'finished', expected: 'nothing' },
    { name: 'approval already notified', visible: true, focused: true, viewing: false, notified: true, settings: { turnFinished: true, approvalNeeded: true }, raise: 'approval', expected: 'nothing' },
    { name: 'turn finished switched off', visible: true, focused: true, viewing: false, notified: false, settings: { turnFinished: false, approvalNeeded: true }, raise: 'finished', expected: 'nothing' },
    { name: 'approvals still raised with turn finished off', visible: true, focused: true, viewing: false, notified: false, settings: { turnFinished: false, approvalNeeded: true }, raise: 'approval', expected: 'toast' },
    { name: 'approval needed switched off', visible: false, focused: false, viewing: false, notified: false, settings: { turnFinished: true, approvalNeeded: false }, raise: 'approval', expected: 'nothing' },
  ]
  for (const row of rows) {
    it(row.name, async () => {
      const notifications = await start({ settings: row.settings })
      screen.visible = row.visible
      screen.focused = row.focused
      if (row.raise === 'finished') notifications.notifyTurnFinished(subject(row.viewing), null, row.notified)
      else notifications.notifyApprovalNeeded(subject(row.viewing), 'call-1', 'write_file', null, row.notified)
      await settle()
      const got = notifications.toasts.value.length > 0 ? 'toast' : notified().length > 0 ? 'os' : 'nothing'
      expect(got).toBe(row.expected)
      expect(notifications.toasts.value.length + notified().length).toBe(row.expected === 'nothing' ? 0 : 1)
    })
  }

  it('shows the texts and kinds of each event, a failure without a notified flag', async () => {
    const notifications = await start()
    notifications.notifyTurnFinished(subject(), null)
    notifications.notifyTurnFinished(subject(), 'the model hit its output limit.')
    notifications.notifyTurnFailed(subject(), 'the provider refused the key')
    notifications.notifyApprovalNeeded(subject(), 'call-1', 'write_file', null)
    notifications.notifyApprovalNeeded(subject(), 'call-2', 'shell', 'researcher')
    await settle()
    expect(notifications.toasts.value.map(({ id, kind, title, body, toolCallId }) => ({ id, kind, title, body, toolCallId }))).toEqual([
      { id: 1, kind: 'finished', title: 'Fix the build', body: 'Finished.', toolCallId: null },
      { id: 2, kind: 'stopped', title: 'Fix the build', body: 'Stopped early: the model hit its output limit..', toolCallId: null },
      { id: 3, kind: 'failed', title: 'Fix the build', body: 'Failed: the provider refused the key', toolCallId: null },
      { id: 4, kind: 'approval', title: 'Fix the build', body: 'The agent wants to run write_file and needs your approval.', toolCallId: 'call-1' },
      { id: 5, kind: 'approval', title: 'Fix the build', body: 'Subagent researcher wants to run shell and needs your approval.', toolCallId: 'call-2' },
    ])
  })

  it('sends a desktop notification with its id, title, body and target', async () => {
    const notifications = await start()
    screen.visible = false
    notifications.notifyApprovalNeeded(subject(), 'call-1', 'write_file', null)
    await settle()
    expect(notified()).toEqual([
      {
        id: 1,
        title: 'Fix the build',
        body: 'The agent wants to run write_file and needs your approval.',
        extra: { target: { connectionId: 'local:p1', sessionId: 's1' } },
      },
    ])
  })
})

describe('titles', () => {
  const rows = [
    { name: 'one agent: the session title alone', profiles: [profile('p1', 'Agent')], servers: [], connectionId: 'local:p1', title: 'Chat' },
    { name: 'two agents: the agent and the title', profiles: [profile('p1', 'Agent'), profile('p2', 'Writer')], servers: [], connectionId: 'local:p2/proj', title: 'Writer · Chat' },
    { name: 'an agent and a server: the server by name', profiles: [profile('p1', 'Agent')], servers: [server('s1', 'Lab')], connectionId: 'remote:s1', title: 'Lab · Chat' },
    { name: 'an unknown source', profiles: [profile('p1', 'Agent')], servers: [server('s1', 'Lab')], connectionId: 'remote:gone', title: 'Server · Chat' },
  ]
  for (const row of rows) {
    it(row.name, async () => {
      const notifications = await start({ profiles: row.profiles, servers: row.servers })
      notifications.notifyTurnFinished(subject(false, 'Chat', row.connectionId), null)
      await settle()
      expect(notifications.toasts.value.map((toast) => toast.title)).toEqual([row.title])
    })
  }
})

describe('toasts', () => {
  it('dismisses a toast 8000 ms after it showed; approval toasts stay', async () => {
    const notifications = await start()
    vi.useFakeTimers()
    notifications.notifyTurnFinished(subject(), null)
    notifications.notifyApprovalNeeded(subject(), 'call-1', 'write_file', null)
    await vi.advanceTimersByTimeAsync(7999)
    expect(notifications.toasts.value.map((toast) => toast.kind)).toEqual(['finished', 'approval'])
    await vi.advanceTimersByTimeAsync(1)
    expect(notifications.toasts.value.map((toast) => toast.kind)).toEqual(['approval'])
    await vi.advanceTimersByTimeAsync(60000)
    expect(notifications.toasts.value.map((toast) => toast.kind)).toEqual(['approval'])
  })

  it('opens a clicked toast and dismisses it; dismissing an unknown id changes nothing', async () => {
    const notifications = await start()
    notifications.notifyTurnFinished({ connectionId: 'local:p1/proj', sessionId: 's9', sessionTitle: 'T', viewing: false }, null)
    notifications.notifyApprovalNeeded(subject(), 'call-1', 'write_file', null)
    await settle()
    const [finished] = notifications.toasts.value
    await notifications.openToast(finished!)
    expect(opened).toEqual([{ connectionId: 'local:p1/proj', sessionId: 's9' }])
    expect(notifications.toasts.value.map((toast) => toast.kind)).toEqual(['approval'])
    notifications.dismissToast(99)
    expect(notifications.toasts.value.map((toast) => toast.kind)).toEqual(['approval'])
  })

  it('drops approval toasts whose request is no longer pending', async () => {
    const notifications = await start()
    notifications.notifyApprovalNeeded(subject(), 'call-1', 'write_file', null)
    notifications.notifyApprovalNeeded(subject(), 'call-2', 'shell', null)
    notifications.notifyTurnFinished(subject(), null)
    await settle()
    notifications.dropAnsweredApprovals(new Set(['call-2']))
    expect(notifications.toasts.value.map((toast) => toast.toolCallId)).toEqual(['call-2', null])
  })
})

describe('clicks on desktop notifications', () => {
  it('bring the window forward, then open the target from the extra data or the id', async () => {
    await start({ profiles: [profile('p1', 'Agent')] })
    const notifications = store.useNotifications()
    screen.visible = false
    notifications.notifyTurnFinished(subject(), null)
    await settle()
    bridge.deliver('notification:action', {
      actionTypeId: 'tap',
      notification: { id: 7, extra: { target: { connectionId: 'local:p1/x', sessionId: 'from-extra' } } },
    })
    await settle()
    bridge.deliver('notification:action', { actionTypeId: 'tap', notification: { id: 1, extra: null } })
    await settle()
    bridge.deliver('notification:action', { actionTypeId: 'dismiss', notification: { id: 1 } })
    bridge.deliver('notification:action', { actionTypeId: 'tap', notification: { id: 42 } })
    await settle()
    expect(opened).toEqual([
      { connectionId: 'local:p1/x', sessionId: 'from-extra' },
      { connectionId: 'local:p1', sessionId: 's1' },
    ])
    // Three taps, each bringing the window forward in order (the unknown id opens nothing).
    const windowCalls = bridge.calls.filter((call) => call.cmd.startsWith('plugin:window|')).map((call) => call.cmd)
    expect(windowCalls).toEqual(
      Array(3).fill(['plugin:window|unminimize', 'plugin:window|show', 'plugin:window|set_focus']).flat(),
    )
  })

  it('still opens the target when the window cannot be brought forward', async () => {
    await start()
    bridge.answers['plugin:window|show'] = () => {
      throw 'no window'
    }
    bridge.deliver('notification:action', {
      actionTypeId: 'tap',
      notification: { id: 3, extra: { target: { connectionId: 'local:p1', sessionId: 's2' } } },
    })
    await settle()
    expect(opened).toEqual([{ connectionId: 'local:p1', sessionId: 's2' }])
    expect(consoleError.mock.calls).toEqual([['Failed to bring the window to the front:', 'no window']])
  })
})

describe('permission', () => {
  it('is asked only when a desktop notification must go out, and a denial drops them', async () => {
    const notifications = await start({ granted: false, requestAnswer: () => 'denied' })
    expect(notifications.permission.value).toBe('default')
    notifications.notifyTurnFinished(subject(), null)
    await settle()
    expect(bridge.callsOf('plugin:notification|request_permission')).toHaveLength(0)
    screen.visible = false
    notifications.notifyTurnFinished(subject(), null)
    await settle()
    notifications.notifyTurnFinished(subject(), null)
    await settle()
    expect(notifications.permission.value).toBe('denied')
    expect(bridge.callsOf('plugin:notification|request_permission')).toHaveLength(1)
    expect(notified()).toEqual([])
    expect(await notifications.sendTestNotification()).toBe(false)
  })

  it('keeps an undecided answer and asks again next time', async () => {
    const notifications = await start({ granted: false, requestAnswer: () => 'prompt' })
    screen.visible = false
    notifications.notifyTurnFinished(subject(), null)
    await settle()
    notifications.notifyTurnFinished(subject(), null)
    await settle()
    expect(notifications.permission.value).toBe('prompt')
    expect(bridge.callsOf('plugin:notification|request_permission')).toHaveLength(2)
    expect(notified()).toEqual([])
  })

  it('counts a failed request as denied', async () => {
    const notifications = await start({
      granted: false,
      requestAnswer: () => {
        throw 'no service'
      },
    })
    expect(await notifications.sendTestNotification()).toBe(false)
    expect(notifications.permission.value).toBe('denied')
    expect(consoleError.mock.calls).toEqual([['Failed to request notification permission:', 'no service']])
  })

  it('sends the test notification to the desktop even while the window is in front', async () => {
    const notifications = await start({ granted: false })
    expect(await notifications.sendTestNotification()).toBe(true)
    expect(notifications.permission.value).toBe('granted')
    expect(notified()).toEqual([{ title: 'Velmoran Studio', body: 'Notifications are working.' }])
  })
})

describe('settings', () => {
  it('shows new switches at once, asks for permission after saving, and restores them on failure', async () => {
    const notifications = await start({ granted: false })
    let finishSave: (() => void) | null = null
    bridge.answers.save_notification_settings = () => new Promise<null>((resolve) => (finishSave = () => resolve(null)))
    const saving = notifications.saveSettings({ turnFinished: false, approvalNeeded: true })
    expect(notifications.settings.value).toEqual({ turnFinished: false, approvalNeeded: true })
    await settle()
    expect(bridge.callsOf('save_notification_settings').map((call) => call.args)).toEqual([
      { settings: { turnFinished: false, approvalNeeded: true } },
    ])
    finishSave!()
    await saving
    expect(notifications.permission.value).toBe('granted')

    bridge.answers.save_notification_settings = () => {
      throw { kind: 'other', message: 'database is locked' }
    }
    await expect(notifications.saveSettings({ turnFinished: true, approvalNeeded: false })).rejects.toEqual({
      kind: 'other',
      message: 'database is locked',
    })
    expect(notifications.settings.value).toEqual({ turnFinished: false, approvalNeeded: true })
  })
})
