// The chat sessions of every listed connection, the selection, each opened
// session's transcript, the permission requests waiting for an answer, the
// error lines under the transcript, and the marks of turns that ended unseen
// or were stopped by the user. One instance per page; the only caller of the
// session commands and the only consumer of the turn events.
//
// A session is the pair (session id, connection id). A transcript is built
// either from stored history (`historyToMessages`) or live from the turn
// events, and both give the same picture: one assistant message per turn,
// made of ordered text, thinking and tool blocks.
//
// The page is single-threaded, but actions interleave at their awaits: every
// action that awaits looks its session up again afterwards and stops when it
// has vanished or started streaming.

import { computed, readonly, ref, watch, type Ref } from 'vue'
import {
  commands,
  events,
  type ConversationMetaDto,
  type Decision,
  type EffortLevel,
  type ImagePayload,
  type JsonValue,
  type MessageDto,
  type SessionMode,
  type SessionSettingsDto,
} from '../bindings'
import { userFacingError } from '../lib/appErrors'
import { isConnectionOfProfile } from '../lib/connectionId'
import { errorMessage, isStartingError, type UnlistenFn } from '../lib/ipc'
import { useConnections } from './connections'
import { useNotifications, type NotificationSubject } from './notifications'
import { useProfiles } from './profiles'
import { currentConnectionId } from './servers'

// ---- texts -------------------------------------------------------------------

export const UNTITLED = 'Untitled'
export const NEW_SESSION_TITLE = 'New session'
export const UNKNOWN_SESSION_TITLE = 'Session'
/** Characters (UTF-16 code units) of the first message kept as the title. */
export const TITLE_LENGTH = 48
export const TITLE_ELLIPSIS = '…'
export const WAIT_FOR_TURN_END_MS = 10000

export const CREATE_FAILED = 'Failed to create session: '
export const ACTIVATE_FAILED = 'Failed to activate session: '
export const REACTIVATE_FAILED = 'Failed to reactivate session: '
export const MODE_FAILED = 'Failed to change mode: '
export const EFFORT_FAILED = 'Failed to change effort: '
export const STOP_FAILED = 'Failed to stop the agent: '
export const PERMISSION_FAILED = 'Failed to respond to permission request: '
export const DELETE_FAILED = 'Failed to delete session: '
export const STOPPED_EARLY = 'The turn stopped early: '
export const INTERRUPT_TIMED_OUT = "Your message wasn't sent: the agent took too long to stop."
export const INTERRUPT_SESSION_CLOSED =
  "Your message wasn't sent: the session was closed before the agent stopped."

export const LIST_FAILED = 'Failed to list sessions:'
export const LOAD_MESSAGES_FAILED = 'Failed to load session messages:'
export const SWITCH_MODEL_FAILED = 'Failed to switch model:'
export const EXTERNAL_REFRESH_FAILED = 'Failed to refresh sessions after external change:'
export const READY_REFRESH_FAILED = 'Failed to list sessions after embedded connection became ready:'
export const SERVER_LIST_FAILED = 'Failed to list sessions for server:'

// ---- records -------------------------------------------------------------------

export interface TranscriptImage {
  dataUrl: string
  data: string
  mimeType: string
}

export type ToolStatus = 'in_progress' | 'completed' | 'failed'

export interface TranscriptTool {
  id: string
  name: string
  status: ToolStatus
  input?: JsonValue
  output?: string
  timestamp: Date
}

export type TranscriptBlock =
  | { type: 'text'; id: string; text: string }
  | { type: 'thinking'; id: string; text: string }
  | { type: 'tool'; id: string; tool: TranscriptTool }

export interface TranscriptMessage {
  /** The session id, "-" and the message's index when it was added. */
  id: string
  role: 'user' | 'assistant'
  /** A user's text; always empty for an assistant message, whose text is in its blocks. */
  content: string
  timestamp: Date
  images?: TranscriptImage[]
  isStreaming?: true
  blocks?: TranscriptBlock[]
}

export interface SessionEntry {
  id: string
  connectionId: string
  title: string
  messages: TranscriptMessage[]
  createdAt: Date
  updatedAt: Date
  model: string | null
  provider: string | null
  skills: string[]
  settings: SessionSettingsDto | null
  /** The effort the user chose; null follows the provider's configured level. */
  effort: EffortLevel | null
  /** The user chose null explicitly: a model switch re-applies the new provider's level. */
  effortPinnedToProvider?: boolean
  contextTokens: number | null
  /** Created by this page and not sent to yet. */
  draft?: true
}

export interface PendingPermission {
  connectionId: string
  sessionId: string
  toolCallId: string
  toolName: string
  subagent?: string
  input?: JsonValue
}

export interface SessionError {
  id: number
  message: string
  sessionId: string | null
  connectionId: string | null
}

export interface NewSessionSettings {
  mode: SessionMode
  effort: EffortLevel | null
}

// ---- pure helpers -------------------------------------------------------------------

/** The key of a session in the mark sets: connection id, NUL, session id. */
export function sessionKey(connectionId: string, sessionId: string): string {
  return `${connectionId}\u0000${sessionId}`
}

function toImages(images: readonly ImagePayload[]): TranscriptImage[] | undefined {
  if (images.length === 0) return undefined
  return images.map(({ data, mimeType }) => ({
    dataUrl: `data:${mimeType};base64,${data}`,
    data,
    mimeType,
  }))
}

/** Appends to the last block when it has the same type, else opens a new block. */
export function appendBlockText(
  message: TranscriptMessage,
  type: 'text' | 'thinking',
  text: string,
): void {
  const blocks = (message.blocks ??= [])
  const last = blocks.at(-1)
  if (last !== undefined && last.type === type) {
    last.text += text
    return
  }
  blocks.push({ type, id: `${message.id}-${blocks.length}`, text })
}

/** A tool's output as shown: absent for none, a text as it is, anything else as indented JSON. */
export function stringifyToolOutput(output: JsonValue | null | undefined): string | undefined {
  if (output === null || output === undefined) return undefined
  if (typeof output === 'string') return output
  return JSON.stringify(output, null, 2)
}

/** The JSON text of a value with every object's keys sorted; "null" for absent. */
export function canonicalJson(value: JsonValue | undefined): string {
  if (value === undefined || value === null) return 'null'
  if (Array.isArray(value)) return `[${value.map((item) => canonicalJson(item)).join(',')}]`
  if (typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    return `{${keys.map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`).join(',')}}`
  }
  return JSON.stringify(value)
}

/**
 * Whether "always" on `answered` also answers `other`: same connection,
 * session, sub-agent and tool, and for shell commands the same input.
 */
export function sameApproval(answered: PendingPermission, other: PendingPermission): boolean {
  if (answered.connectionId !== other.connectionId || answered.sessionId !== other.sessionId) {
    return false
  }
  if ((answered.subagent ?? null) !== (other.subagent ?? null)) return false
  if (answered.toolName !== other.toolName) return false
  if (answered.toolName !== 'execute_command') return true
  return canonicalJson(answered.input) === canonicalJson(other.input)
}

/**
 * The title a first message gives its session. The cut never splits a
 * surrogate pair: when the last kept unit would be the first half of one, the
 * cut moves one unit earlier.
 */
export function titleFromFirstMessage(text: string, imageCount: number): string {
  if (text === '') return `Image (${imageCount})`
  if (text.length <= TITLE_LENGTH) return text
  let cut = TITLE_LENGTH
  const last = text.charCodeAt(cut - 1)
  if (last >= 0xd800 && last <= 0xdbff) cut -= 1
  return text.slice(0, cut) + TITLE_ELLIPSIS
}

/** The transcript of a stored conversation: one assistant message per turn. */
export function historyToMessages(records: readonly MessageDto[], sessionId: string): TranscriptMessage[] {
  const messages: TranscriptMessage[] = []
  let assistant: TranscriptMessage | null = null
  const add = (message: Omit<TranscriptMessage, 'id'>): TranscriptMessage => {
    const added: TranscriptMessage = { id: `${sessionId}-${messages.length}`, ...message }
    messages.push(added)
    return added
  }
  for (const record of records) {
    if (record.role === 'user') {
      assistant = null
      const images = toImages(record.images)
      add({
        role: 'user',
        content: record.content ?? '',
        timestamp: new Date(),
        ...(images !== undefined ? { images } : {}),
      })
    } else if (record.role === 'assistant') {
      const hasThinking = record.thinking !== null && record.thinking !== ''
      const hasContent = record.content !== null && record.content !== ''
      if (!hasThinking && !hasContent && record.toolCalls.length === 0) continue
      assistant ??= add({ role: 'assistant', content: '', timestamp: new Date(), blocks: [] })
      if (hasThinking) appendBlockText(assistant, 'thinking', record.thinking ?? '')
      for (const call of record.toolCalls) {
        assistant.blocks?.push({
          type: 'tool',
          id: call.id,
          tool: {
            id: call.id,
            name: call.name,
            status: 'completed',
            ...(call.input !== null ? { input: call.input } : {}),
            timestamp: assistant.timestamp,
          },
        })
      }
      if (hasContent) appendBlockText(assistant, 'text', record.content ?? '')
    } else if (record.role === 'tool' && record.toolCallId !== null && assistant !== null) {
      const block = toolBlock(assistant, record.toolCallId)
      if (block === undefined) continue
      block.tool.status = record.isError ? 'failed' : 'completed'
      setToolOutput(block.tool, record.content ?? undefined)
    }
  }
  return messages
}

function toolBlock(message: TranscriptMessage, toolCallId: string) {
  return message.blocks?.find(
    (block): block is Extract<TranscriptBlock, { type: 'tool' }> =>
      block.type === 'tool' && block.id === toolCallId,
  )
}

function setToolOutput(tool: TranscriptTool, output: string | undefined): void {
  if (output === undefined) delete tool.output
  else tool.output = output
}

// ---- state -------------------------------------------------------------------

// Typed by hand: unwrapping the recursive JSON type is too deep for the compiler.
const sessions = ref([]) as Ref<SessionEntry[]>
const activeSessionId = ref<string | null>(null)
const activeConnectionForSession = ref<string | null>(null)
const pendingPermissions = ref({}) as Ref<Record<string, PendingPermission>>
const unseenFinished = ref<Set<string>>(new Set())
const cancelledByUser = new Set<string>()
const errorLines = ref<SessionError[]>([])
let errorCounter = 0
let listenersInstalled = false
const unlisteners: UnlistenFn[] = []

const connections = useConnections()
const profiles = useProfiles()

function findSession(id: string, connectionId: string): SessionEntry | undefined {
  return sessions.value.find((entry) => entry.id === id && entry.connectionId === connectionId)
}

function streamingMessage(entry: SessionEntry): TranscriptMessage | undefined {
  return entry.messages.find((message) => message.isStreaming === true)
}

function isSessionStreaming(id: string, connectionId: string): boolean {
  const entry = findSession(id, connectionId)
  return entry !== undefined && streamingMessage(entry) !== undefined
}

function isSessionFinished(id: string, connectionId: string): boolean {
  return unseenFinished.value.has(sessionKey(connectionId, id))
}

function isSelected(id: string, connectionId: string): boolean {
  return activeSessionId.value === id && activeConnectionForSession.value === connectionId
}

const activeSession = computed(() => {
  const id = activeSessionId.value
  const connectionId = activeConnectionForSession.value
  if (id === null || connectionId === null) return null
  return findSession(id, connectionId) ?? null
})
const messages = computed(() => activeSession.value?.messages ?? [])
const hasMessages = computed(() => messages.value.length > 0)
const isStreaming = computed(() => messages.value.some((message) => message.isStreaming === true))
const errors = computed(() =>
  errorLines.value.filter(
    (line) =>
      line.sessionId === activeSessionId.value &&
      line.connectionId === activeConnectionForSession.value,
  ),
)

function addError(message: string, sessionId: string | null, connectionId: string | null): void {
  errorCounter += 1
  errorLines.value.push({ id: errorCounter, message, sessionId, connectionId })
}

/** An error line for whatever is selected at this moment (which may be nothing). */
function addSelectionError(message: string): void {
  addError(message, activeSessionId.value, activeConnectionForSession.value)
}

function dismissError(id: number): void {
  errorLines.value = errorLines.value.filter((line) => line.id !== id)
}

function select(id: string | null, connectionId: string | null): void {
  activeSessionId.value = id
  activeConnectionForSession.value = connectionId
}

function removeDrafts(connectionId?: string): void {
  sessions.value = sessions.value.filter(
    (entry) => entry.draft !== true || (connectionId !== undefined && entry.connectionId !== connectionId),
  )
}

function setUnseen(key: string, on: boolean): void {
  if (on === unseenFinished.value.has(key)) return
  const next = new Set(unseenFinished.value)
  if (on) next.add(key)
  else next.delete(key)
  unseenFinished.value = next
}

function subject(connectionId: string, sessionId: string): NotificationSubject {
  return {
    connectionId,
    sessionId,
    sessionTitle: findSession(sessionId, connectionId)?.title ?? UNKNOWN_SESSION_TITLE,
    viewing: isSelected(sessionId, connectionId),
  }
}

// ---- listing and loading -------------------------------------------------------------------

function listedEntry(
  meta: ConversationMetaDto,
  connectionId: string,
  known: SessionEntry | undefined,
): SessionEntry {
  return {
    id: meta.id,
    connectionId,
    title: meta.title ?? UNTITLED,
    messages: known?.messages ?? [],
    createdAt: new Date(meta.createdAt),
    updatedAt: new Date(meta.updatedAt),
    model: meta.model ?? null,
    provider: meta.provider ?? null,
    skills: meta.skills ?? [],
    settings: known?.settings ?? null,
    // The user's choice on a known session wins over what the listing reports.
    effort: known !== undefined ? known.effort : (meta.effort ?? null),
    ...(known?.effortPinnedToProvider !== undefined
      ? { effortPinnedToProvider: known.effortPinnedToProvider }
      : {}),
    contextTokens: meta.contextTokens ?? null,
  }
}

/**
 * Lists one connection's sessions and rebuilds its part of the list: other
 * connections first, then this connection's unlisted drafts, then the listing.
 * Rejects with the command's error, leaving the list as it was.
 */
export async function refreshSessions(connectionId: string = currentConnectionId.value): Promise<void> {
  const known = new Map(
    sessions.value.filter((entry) => entry.connectionId === connectionId).map((entry) => [entry.id, entry]),
  )
  let listed: ConversationMetaDto[]
  try {
    listed = await commands.listAllSessions(connectionId)
  } catch (error) {
    if (!isStartingError(error)) console.error(LIST_FAILED, error)
    throw error
  }
  const listedIds = new Set(listed.map((meta) => meta.id))
  // Entries are looked up again: the list may have changed during the call.
  const others = sessions.value.filter((entry) => entry.connectionId !== connectionId)
  const drafts = sessions.value.filter(
    (entry) => entry.connectionId === connectionId && entry.draft === true && !listedIds.has(entry.id),
  )
  sessions.value = [
    ...others,
    ...drafts,
    ...listed.map((meta) => listedEntry(meta, connectionId, known.get(meta.id))),
  ]
}

/** Replaces one session's transcript and metadata from its stored history; never while it streams. */
export async function loadSessionMessages(id: string, connectionId: string): Promise<void> {
  const before = findSession(id, connectionId)
  if (before === undefined || streamingMessage(before) !== undefined) return
  let conversation
  try {
    conversation = await commands.getSessionMessages(id, connectionId)
  } catch (error) {
    console.error(LOAD_MESSAGES_FAILED, error)
    return
  }
  // A late answer: the session went away or a turn started meanwhile.
  const entry = findSession(id, connectionId)
  if (entry === undefined || streamingMessage(entry) !== undefined) return
  const { meta } = conversation
  entry.messages = historyToMessages(conversation.messages, id)
  if (meta.title !== null && meta.title !== '') entry.title = meta.title
  entry.model = meta.model ?? null
  entry.provider = meta.provider ?? null
  entry.skills = meta.skills ?? []
  entry.contextTokens = meta.contextTokens ?? null
}

// ---- actions -------------------------------------------------------------------

async function createSession(
  model?: string | null,
  skills: string[] = [],
  connectionId: string = currentConnectionId.value,
  settings?: NewSessionSettings,
): Promise<void> {
  let created
  try {
    created = await commands.createSession(
      model ?? null,
      skills,
      settings?.mode ?? null,
      settings?.effort ?? null,
      connectionId,
    )
  } catch (error) {
    addSelectionError(CREATE_FAILED + errorMessage(error))
    return
  }
  const now = new Date()
  const entry: SessionEntry = {
    id: created.id,
    connectionId,
    title: NEW_SESSION_TITLE,
    messages: [],
    createdAt: now,
    updatedAt: now,
    model: model ?? null,
    provider: created.settings.provider,
    skills: [...skills],
    settings: created.settings,
    effort: settings?.effort ?? null,
    contextTokens: null,
    draft: true,
  }
  removeDrafts()
  sessions.value = [entry, ...sessions.value]
  select(entry.id, connectionId)
}

function applySessionSettings(entry: SessionEntry, settings: SessionSettingsDto): void {
  entry.settings = settings
  if (entry.provider === null) entry.provider = settings.provider
}

async function selectSession(id: string, connectionId: string): Promise<void> {
  if (isSelected(id, connectionId) || findSession(id, connectionId) === undefined) return
  removeDrafts()
  select(id, connectionId)
  await loadSessionMessages(id, connectionId)
  let settings: SessionSettingsDto | null
  try {
    settings = await commands.activateSession(id, connectionId)
  } catch (error) {
    addError(ACTIVATE_FAILED + errorMessage(error), id, connectionId)
    return
  }
  const entry = findSession(id, connectionId)
  if (settings !== null && entry !== undefined) applySessionSettings(entry, settings)
}

async function switchModel(id: string, connectionId: string, provider: string, model: string): Promise<void> {
  if (findSession(id, connectionId) === undefined) return
  try {
    await commands.switchSessionModel(id, provider, model, connectionId)
  } catch (error) {
    console.error(SWITCH_MODEL_FAILED, error)
    return
  }
  const entry = findSession(id, connectionId)
  if (entry === undefined) return
  entry.model = model
  entry.provider = provider
  if (entry.effort === null && entry.effortPinnedToProvider === true) {
    await setEffort(id, connectionId, null)
  }
}

async function setMode(id: string, connectionId: string, mode: SessionMode): Promise<void> {
  try {
    await commands.setSessionMode(id, mode, connectionId)
  } catch (error) {
    addError(MODE_FAILED + errorMessage(error), id, connectionId)
    return
  }
  const entry = findSession(id, connectionId)
  if (entry === undefined) return
  entry.settings = {
    effort: entry.settings?.effort ?? 'default',
    provider: entry.settings?.provider ?? null,
    mode,
  }
}

async function setEffort(id: string, connectionId: string, effort: EffortLevel | null): Promise<void> {
  const before = findSession(id, connectionId)
  const provider = before?.provider ?? before?.settings?.provider ?? null
  let effective: EffortLevel
  try {
    effective = await commands.setSessionEffort(id, effort, provider, connectionId)
  } catch (error) {
    addError(EFFORT_FAILED + errorMessage(error), id, connectionId)
    return
  }
  const entry = findSession(id, connectionId)
  if (entry === undefined) return
  entry.effort = effort
  entry.effortPinnedToProvider = effort === null
  entry.settings = {
    mode: entry.settings?.mode ?? 'code',
    provider: entry.settings?.provider ?? provider,
    effort: effective,
  }
}

function clearStreamingMarks(entry: SessionEntry): void {
  for (const message of entry.messages) delete message.isStreaming
}

function addMessage(entry: SessionEntry, message: Omit<TranscriptMessage, 'id'>): TranscriptMessage {
  const added: TranscriptMessage = { id: `${entry.id}-${entry.messages.length}`, ...message }
  entry.messages.push(added)
  // The reactive copy: later changes must go through the store's proxy.
  return entry.messages[entry.messages.length - 1] ?? added
}

async function sendMessage(
  text: string,
  model?: string | null,
  skills: string[] = [],
  images: ImagePayload[] = [],
  settings?: NewSessionSettings,
): Promise<void> {
  const trimmed = text.trim()
  if (trimmed === '' && images.length === 0) return
  // A message during a turn goes through interruptAndSend.
  if (isStreaming.value) return
  if (activeSessionId.value === null) {
    await createSession(model, skills, currentConnectionId.value, settings)
  }
  const id = activeSessionId.value
  const connectionId = activeConnectionForSession.value
  if (id === null || connectionId === null) return
  const selected = findSession(id, connectionId)
  if (selected === undefined) return
  clearStreamingMarks(selected)
  await loadSessionMessages(id, connectionId)
  const entry = findSession(id, connectionId)
  if (entry === undefined || streamingMessage(entry) !== undefined) return

  const userImages = toImages(images)
  addMessage(entry, {
    role: 'user',
    content: trimmed,
    timestamp: new Date(),
    ...(userImages !== undefined ? { images: userImages } : {}),
  })
  if (entry.messages.filter((message) => message.role === 'user').length === 1) {
    entry.title = titleFromFirstMessage(trimmed, images.length)
  }
  entry.updatedAt = new Date()
  delete entry.draft
  const placeholder = addMessage(entry, {
    role: 'assistant',
    content: '',
    timestamp: new Date(),
    isStreaming: true,
    blocks: [],
  })
  try {
    await commands.sendPrompt(
      id,
      trimmed,
      images.map(({ data, mimeType }) => ({ data, mimeType })),
      connectionId,
    )
  } catch (error) {
    const failed = findSession(id, connectionId)
    if (failed !== undefined) {
      failed.messages = failed.messages.filter((message) => message.id !== placeholder.id)
    }
    const text = userFacingError(error)
    addError(text, id, connectionId)
    useNotifications().notifyTurnFailed(subject(connectionId, id), text)
  }
}

async function stopStreaming(): Promise<boolean> {
  const id = activeSessionId.value
  const connectionId = activeConnectionForSession.value
  if (id === null || connectionId === null) return false
  const key = sessionKey(connectionId, id)
  cancelledByUser.add(key)
  try {
    await commands.cancelPrompt(id, connectionId)
    return true
  } catch (error) {
    cancelledByUser.delete(key)
    const entry = findSession(id, connectionId)
    if (entry !== undefined) clearStreamingMarks(entry)
    addError(STOP_FAILED + errorMessage(error), id, connectionId)
    return false
  }
}

/** True once the session streams no more; false when `limitMs` passes first. */
export function waitForTurnEnd(
  id: string,
  connectionId: string,
  limitMs: number = WAIT_FOR_TURN_END_MS,
): Promise<boolean> {
  if (!isSessionStreaming(id, connectionId)) return Promise.resolve(true)
  return new Promise((resolve) => {
    let stopWatch: (() => void) | null = null
    const timer = setTimeout(() => {
      stopWatch?.()
      resolve(false)
    }, limitMs)
    stopWatch = watch(
      () => isSessionStreaming(id, connectionId),
      (streaming) => {
        if (streaming) return
        clearTimeout(timer)
        stopWatch?.()
        resolve(true)
      },
      { flush: 'sync' },
    )
  })
}

async function interruptAndSend(
  text: string,
  model?: string | null,
  skills: string[] = [],
  images: ImagePayload[] = [],
): Promise<void> {
  const id = activeSessionId.value
  const connectionId = activeConnectionForSession.value
  if (id === null || connectionId === null) return
  if (!(await stopStreaming())) return
  if (!(await waitForTurnEnd(id, connectionId))) {
    addError(INTERRUPT_TIMED_OUT, id, connectionId)
    return
  }
  if (!isSelected(id, connectionId)) {
    addError(INTERRUPT_SESSION_CLOSED, id, connectionId)
    return
  }
  await sendMessage(text, model, skills, images)
}

async function respondPermission(toolCallId: string, decision: Decision): Promise<void> {
  const request = pendingPermissions.value[toolCallId]
  if (request === undefined) return
  const always = decision === 'allow_always' || decision === 'reject_always'
  const answered = Object.values(pendingPermissions.value).filter(
    (other) => other.toolCallId === toolCallId || (always && sameApproval(request, other)),
  )
  // Removed before anything is sent, so a second click finds nothing to answer.
  const rest = { ...pendingPermissions.value }
  for (const entry of answered) delete rest[entry.toolCallId]
  pendingPermissions.value = rest
  await Promise.all(
    answered.map(async (entry) => {
      try {
        await commands.respondPermission(entry.toolCallId, decision, entry.connectionId)
      } catch (error) {
        addError(PERMISSION_FAILED + errorMessage(error), entry.sessionId, entry.connectionId)
      }
    }),
  )
}

async function removeSession(id: string, connectionId: string): Promise<void> {
  try {
    await commands.deleteSession(id, connectionId)
  } catch (error) {
    addError(DELETE_FAILED + errorMessage(error), id, connectionId)
    return
  }
  const wasSelected = isSelected(id, connectionId)
  sessions.value = sessions.value.filter((entry) => !(entry.id === id && entry.connectionId === connectionId))
  setUnseen(sessionKey(connectionId, id), false)
  if (wasSelected) {
    const first = sessions.value[0]
    select(first?.id ?? null, first?.connectionId ?? null)
  }
}

function profileConnections(profileId: string): string[] {
  return connections.connections.value
    .map((connection) => connection.id)
    .filter((id) => isConnectionOfProfile(id, profileId))
}

/** After the agents restarted: lists the active agent's live connections and re-activates the selection. */
export async function refreshProfileSessions(): Promise<void> {
  const id = activeSessionId.value
  const connectionId = activeConnectionForSession.value
  const profileId = profiles.activeProfile.value?.id
  const live = profileId === undefined ? [] : profileConnections(profileId)
  await Promise.all(live.map((connection) => refreshSessions(connection).catch(() => {})))
  select(id, connectionId)
  if (id === null || connectionId === null || !live.includes(connectionId)) return
  if (findSession(id, connectionId) === undefined) return
  try {
    const settings = await commands.activateSession(id, connectionId)
    const entry = findSession(id, connectionId)
    if (settings !== null && entry !== undefined) applySessionSettings(entry, settings)
  } catch (error) {
    addError(REACTIVATE_FAILED + errorMessage(error), id, connectionId)
  }
}

async function refreshAfterExternalChange(connectionId: string): Promise<void> {
  // A running turn owns its transcript; the next change after it is picked up.
  if (sessions.value.some((entry) => entry.connectionId === connectionId && streamingMessage(entry))) return
  try {
    await refreshSessions(connectionId)
  } catch (error) {
    console.error(EXTERNAL_REFRESH_FAILED, error)
  }
  const id = activeSessionId.value
  if (activeConnectionForSession.value === connectionId && id !== null) {
    await loadSessionMessages(id, connectionId)
  }
}

/** Navigation changed the current connection: no draft and no selection survive. */
export function clearSelectionAndDrafts(): void {
  removeDrafts()
  select(null, null)
}

function dropDraftSelection(): void {
  if (activeSession.value?.draft === true) clearSelectionAndDrafts()
}

/** A project left the list or moved: its sessions go, and the selection when it was there. */
export function forgetConnectionSessions(connectionId: string): void {
  sessions.value = sessions.value.filter((entry) => entry.connectionId !== connectionId)
  if (activeConnectionForSession.value === connectionId) select(null, null)
}

// ---- turn events -------------------------------------------------------------------

/** The message a running turn fills; undefined for an unknown session or one not streaming. */
function turnMessage(sessionId: string, connectionId: string): TranscriptMessage | undefined {
  const entry = findSession(sessionId, connectionId)
  return entry === undefined ? undefined : streamingMessage(entry)
}

function onTurnDone(connectionId: string, sessionId: string, notice: string | null, notified: boolean): void {
  const key = sessionKey(connectionId, sessionId)
  if (cancelledByUser.has(key)) {
    cancelledByUser.delete(key)
  } else {
    useNotifications().notifyTurnFinished(subject(connectionId, sessionId), notice, notified)
    if (!isSelected(sessionId, connectionId)) setUnseen(key, true)
  }
  const rest: Record<string, PendingPermission> = {}
  for (const [toolCallId, request] of Object.entries(pendingPermissions.value)) {
    if (request.sessionId !== sessionId || request.connectionId !== connectionId) rest[toolCallId] = request
  }
  pendingPermissions.value = rest
  if (notice !== null) addError(`${STOPPED_EARLY}${notice}.`, sessionId, connectionId)
  const entry = findSession(sessionId, connectionId)
  if (entry !== undefined) {
    const streaming = streamingMessage(entry)
    if (streaming !== undefined) delete streaming.isStreaming
  }
}

function remoteConnectionIds(): string[] {
  return connections.connections.value
    .filter((connection) => connection.kind === 'remote_ws')
    .map((connection) => connection.id)
}

/** Installs the turn, permission and listing listeners, once per page. */
export async function installSessionListeners(): Promise<void> {
  if (listenersInstalled) return
  listenersInstalled = true
  unlisteners.push(
    ...(await Promise.all([
      events.streamChunk.listen(({ payload }) => {
        const message = turnMessage(payload.sessionId, payload.connectionId)
        if (message !== undefined) appendBlockText(message, payload.isThinking ? 'thinking' : 'text', payload.text)
      }),
      events.streamToolCall.listen(({ payload }) => {
        const message = turnMessage(payload.sessionId, payload.connectionId)
        if (message === undefined) return
        ;(message.blocks ??= []).push({
          type: 'tool',
          id: payload.toolCallId,
          tool: {
            id: payload.toolCallId,
            name: payload.name,
            status: 'in_progress',
            ...(payload.input !== null ? { input: payload.input } : {}),
            timestamp: new Date(),
          },
        })
      }),
      events.streamToolUpdate.listen(({ payload }) => {
        const message = turnMessage(payload.sessionId, payload.connectionId)
        const block = message === undefined ? undefined : toolBlock(message, payload.toolCallId)
        if (block === undefined) return
        block.tool.status = payload.status === 'completed' ? 'completed' : 'failed'
        setToolOutput(block.tool, stringifyToolOutput(payload.output))
      }),
      events.permissionRequest.listen(({ payload }) => {
        pendingPermissions.value = {
          ...pendingPermissions.value,
          [payload.toolCallId]: {
            connectionId: payload.connectionId,
            sessionId: payload.sessionId,
            toolCallId: payload.toolCallId,
            toolName: payload.toolName,
            ...(payload.subagent !== null ? { subagent: payload.subagent } : {}),
            ...(payload.input !== null ? { input: payload.input } : {}),
          },
        }
        useNotifications().notifyApprovalNeeded(
          subject(payload.connectionId, payload.sessionId),
          payload.toolCallId,
          payload.toolName,
          payload.subagent,
          payload.notified,
        )
      }),
      events.streamDone.listen(({ payload }) =>
        onTurnDone(payload.connectionId, payload.sessionId, payload.notice, payload.notified),
      ),
      events.sessionsChanged.listen(({ payload }) => {
        for (const connectionId of profileConnections(payload.profileId)) {
          void refreshAfterExternalChange(connectionId)
        }
      }),
      events.projectStopped.listen(({ payload }) => {
        if (activeConnectionForSession.value === payload.connectionId) dropDraftSelection()
        removeDrafts(payload.connectionId)
      }),
      events.embeddedReady.listen(({ payload }) => {
        refreshSessions(payload.connectionId).catch((error: unknown) =>
          console.error(READY_REFRESH_FAILED, error),
        )
      }),
    ])),
  )
  unlisteners.push(
    watch([activeSessionId, activeConnectionForSession], ([id, connectionId]) => {
      if (id !== null && connectionId !== null) setUnseen(sessionKey(connectionId, id), false)
    }),
    watch(
      remoteConnectionIds,
      (ids, previous: string[] | undefined) => {
        for (const id of ids) {
          if (previous?.includes(id) === true) continue
          refreshSessions(id).catch((error: unknown) => console.error(SERVER_LIST_FAILED, id, error))
        }
      },
      { immediate: true },
    ),
  )
}

/** Start-up: lists the current connection's sessions (a failure is ignored) and installs the listeners. */
export async function initSessions(): Promise<void> {
  await Promise.all([refreshSessions().catch(() => {}), installSessionListeners()])
}

export function useSessions() {
  return {
    // Read-only views typed by hand, like the state itself.
    sessions: computed<readonly SessionEntry[]>(() => sessions.value),
    activeSessionId: readonly(activeSessionId),
    activeConnectionForSession: readonly(activeConnectionForSession),
    activeSession,
    messages,
    hasMessages,
    isStreaming,
    isSessionStreaming,
    isSessionFinished,
    pendingPermissions: computed<Readonly<Record<string, PendingPermission>>>(() => pendingPermissions.value),
    errors,
    dismissError,
    createSession,
    selectSession,
    switchModel,
    setMode,
    setEffort,
    sendMessage,
    stopStreaming,
    interruptAndSend,
    respondPermission,
    removeSession,
  }
}
