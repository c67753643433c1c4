// The notifications store: which kinds of notification are raised, whether
// the desktop lets the application show any, and the in-app toasts. One copy
// per page. The sessions store reports finished turns, failures and approval
// requests here; while the window is in front they become toasts, otherwise
// desktop notifications through the shell's notification plugin.

import { readonly, ref } from 'vue'
import { commands, type NotificationSettingsDto } from '../bindings'
import { invokePlugin, listen } from '../lib/ipc'
import { useProfiles } from './profiles'
import { useServers } from './servers'

export const SETTINGS_LOAD_FAILED = 'Failed to load notification settings:'
export const PERMISSION_CHECK_FAILED = 'Failed to check notification permission:'
export const CLICK_LISTEN_FAILED = 'Failed to listen for notification clicks:'
export const BRING_FORWARD_FAILED = 'Failed to bring the window to the front:'
export const PERMISSION_REQUEST_FAILED = 'Failed to request notification permission:'
export const SHOW_FAILED = 'Failed to show notification:'

export const TEST_TITLE = 'Velmoran Studio'
export const TEST_BODY = 'Notifications are working.'
export const FINISHED_BODY = 'Finished.'
/** Sessions the store does not know are named this way. */
export const UNKNOWN_SESSION_TITLE = 'Session'
/** The source of a notification whose connection matches no agent or server. */
export const UNKNOWN_SOURCE = 'Server'
/** How long a toast other than an approval toast stays. */
export const TOAST_LIFETIME_MS = 8000
/** The event the shell delivers when the user acts on a desktop notification. */
export const NOTIFICATION_ACTION_EVENT = 'notification:action'
/** The action id of a click on the notification itself. */
export const TAP_ACTION = 'tap'

export function stoppedBody(notice: string): string {
  return `Stopped early: ${notice}.`
}
export function failedBody(message: string): string {
  return `Failed: ${message}`
}
export function approvalBody(toolName: string, subagent: string | null): string {
  const who = subagent !== null ? `Subagent ${subagent}` : 'The agent'
  return `${who} wants to run ${toolName} and needs your approval.`
}

/** What a notification is about. */
export interface NotificationSubject {
  connectionId: string
  sessionId: string
  /** The session's title; "Session" when the store does not know the session. */
  sessionTitle: string
  /** The session is the selected one. */
  viewing: boolean
}

export interface NotificationTarget {
  connectionId: string
  sessionId: string
}

export type ToastKind = 'finished' | 'stopped' | 'failed' | 'approval'

export interface Toast {
  id: number
  kind: ToastKind
  title: string
  body: string
  target: NotificationTarget
  /** Set for approval toasts only. */
  toolCallId: string | null
}

/** "default" until decided; an undecided answer of the service is kept as it came. */
export type Permission = 'default' | 'granted' | 'denied' | (string & {})

/** What the shell delivers with NOTIFICATION_ACTION_EVENT. */
export interface NotificationAction {
  actionTypeId: string
  notification: { id?: number | null; extra?: { target?: NotificationTarget } | null }
}

type OpenAction = (target: NotificationTarget) => Promise<void>

const settings = ref<NotificationSettingsDto>({ turnFinished: true, approvalNeeded: true })
const permission = ref<Permission>('default')
const toasts = ref<Toast[]>([])
let nextId = 1
const osTargets = new Map<number, NotificationTarget>()
const toastTimers = new Map<number, ReturnType<typeof setTimeout>>()
let openAction: OpenAction = async () => {}

function webviewPermission(): string {
  const found = typeof window === 'undefined' ? undefined : window.Notification
  return found?.permission ?? 'default'
}

/** The window is visible and has the keyboard focus. */
function userIsLooking(): boolean {
  if (typeof document === 'undefined') return false
  return document.visibilityState === 'visible' && document.hasFocus()
}

function isTarget(value: unknown): value is NotificationTarget {
  if (typeof value !== 'object' || value === null) return false
  const { connectionId, sessionId } = value as Record<string, unknown>
  return typeof connectionId === 'string' && typeof sessionId === 'string'
}

async function bringWindowForward(): Promise<void> {
  try {
    await invokePlugin('window', 'unminimize')
    await invokePlugin('window', 'show')
    await invokePlugin('window', 'set_focus')
  } catch (error) {
    console.error(BRING_FORWARD_FAILED, error)
  }
}

async function onAction(action: NotificationAction): Promise<void> {
  if (action.actionTypeId !== TAP_ACTION) return
  const extra = action.notification.extra?.target
  const id = action.notification.id
  const target = isTarget(extra) ? extra : typeof id === 'number' ? osTargets.get(id) : undefined
  await bringWindowForward()
  if (target !== undefined) await openAction(target)
}

async function checkPermission(): Promise<void> {
  try {
    const own = webviewPermission()
    const granted =
      own === 'default'
        ? await invokePlugin<unknown>('notification', 'is_permission_granted')
        : own === 'granted'
    if (granted === true) permission.value = 'granted'
  } catch (error) {
    console.error(PERMISSION_CHECK_FAILED, error)
  }
}

/**
 * Start-up, stage three: loads the notification settings, checks the desktop
 * permission and listens for clicks on desktop notifications, which open the
 * session through `open`. Never rejects: each failure is logged.
 */
export async function initNotifications(open: OpenAction): Promise<void> {
  openAction = open
  try {
    settings.value = await commands.getNotificationSettings()
  } catch (error) {
    console.error(SETTINGS_LOAD_FAILED, error)
  }
  await checkPermission()
  try {
    await listen<NotificationAction>(NOTIFICATION_ACTION_EVENT, (event) => {
      void onAction(event.payload)
    })
  } catch (error) {
    console.error(CLICK_LISTEN_FAILED, error)
  }
}

/** Answers whether desktop notifications may be shown, asking the user when undecided. */
async function ensurePermission(): Promise<boolean> {
  if (permission.value === 'granted') return true
  if (permission.value === 'denied') return false
  try {
    permission.value = await invokePlugin<string>('notification', 'request_permission')
  } catch (error) {
    console.error(PERMISSION_REQUEST_FAILED, error)
    permission.value = 'denied'
  }
  return permission.value === 'granted'
}

function sourceName(connectionId: string): string {
  if (connectionId.startsWith('local:')) {
    const profileId = connectionId.slice('local:'.length).split('/')[0]
    const profile = useProfiles().profiles.value.find((entry) => entry.id === profileId)
    if (profile !== undefined) return profile.name
  }
  const server = useServers().servers.value.find((entry) => entry.connectionId === connectionId)
  return server?.name ?? UNKNOWN_SOURCE
}

function titleFor(subject: NotificationSubject): string {
  const sources = useProfiles().profiles.value.length + useServers().servers.value.length
  if (sources > 1) return `${sourceName(subject.connectionId)} · ${subject.sessionTitle}`
  return subject.sessionTitle
}

function showOsNotification(options: Record<string, unknown>): Promise<void> {
  return invokePlugin<void>('notification', 'notify', { options })
}

async function raise(
  subject: NotificationSubject,
  kind: ToastKind,
  body: string,
  toolCallId: string | null,
  notified: boolean,
): Promise<void> {
  if (notified) return
  const looking = userIsLooking()
  if (looking && subject.viewing) return
  const id = nextId++
  const title = titleFor(subject)
  const target = { connectionId: subject.connectionId, sessionId: subject.sessionId }
  if (looking) {
    toasts.value = [...toasts.value, { id, kind, title, body, target, toolCallId }]
    if (kind !== 'approval') {
      toastTimers.set(
        id,
        setTimeout(() => dismissToast(id), TOAST_LIFETIME_MS),
      )
    }
    return
  }
  if (!(await ensurePermission())) return
  osTargets.set(id, target)
  try {
    await showOsNotification({ id, title, body, extra: { target } })
  } catch (error) {
    console.error(SHOW_FAILED, error)
  }
}

/** A turn ended (with the notice of an early stop, if any). */
function notifyTurnFinished(subject: NotificationSubject, notice: string | null, notified = false): void {
  if (!settings.value.turnFinished) return
  if (notice !== null) void raise(subject, 'stopped', stoppedBody(notice), null, notified)
  else void raise(subject, 'finished', FINISHED_BODY, null, notified)
}

/** A prompt failed with `message`. */
function notifyTurnFailed(subject: NotificationSubject, message: string): void {
  if (!settings.value.turnFinished) return
  void raise(subject, 'failed', failedBody(message), null, false)
}

/** A tool call waits for the user's approval. */
function notifyApprovalNeeded(
  subject: NotificationSubject,
  toolCallId: string,
  toolName: string,
  subagent: string | null,
  notified = false,
): void {
  if (!settings.value.approvalNeeded) return
  void raise(subject, 'approval', approvalBody(toolName, subagent), toolCallId, notified)
}

/** Shows the new switches at once and stores them; a failure puts the old ones back and rejects. */
async function saveSettings(next: NotificationSettingsDto): Promise<void> {
  const kept = settings.value
  settings.value = { ...next }
  try {
    await commands.saveNotificationSettings({ ...next })
  } catch (error) {
    settings.value = kept
    throw error
  }
  if ((next.turnFinished || next.approvalNeeded) && permission.value === 'default') {
    await ensurePermission()
  }
}

/** Sends a desktop notification, also while the window is in front; false without permission. */
async function sendTestNotification(): Promise<boolean> {
  if (!(await ensurePermission())) return false
  await showOsNotification({ title: TEST_TITLE, body: TEST_BODY })
  return true
}

function dismissToast(id: number): void {
  const timer = toastTimers.get(id)
  if (timer !== undefined) {
    clearTimeout(timer)
    toastTimers.delete(id)
  }
  if (!toasts.value.some((toast) => toast.id === id)) return
  toasts.value = toasts.value.filter((toast) => toast.id !== id)
}

async function openToast(toast: Toast): Promise<void> {
  dismissToast(toast.id)
  await openAction(toast.target)
}

/** Dismisses every approval toast whose request is no longer among `pending` tool call ids. */
function dropAnsweredApprovals(pending: ReadonlySet<string>): void {
  for (const toast of toasts.value) {
    if (toast.toolCallId !== null && !pending.has(toast.toolCallId)) dismissToast(toast.id)
  }
}

export function useNotifications() {
  return {
    settings: readonly(settings),
    permission: readonly(permission),
    toasts: readonly(toasts),
    saveSettings,
    sendTestNotification,
    dismissToast,
    openToast,
    dropAnsweredApprovals,
    initNotifications,
    notifyTurnFinished,
    notifyTurnFailed,
    notifyApprovalNeeded,
  }
}
