// The texts of the chat view's header and footer, and the order of the tool
// call log: what the view shows, computed from plain values.

import type { ProjectDto } from '../bindings'
import type { TranscriptMessage, TranscriptTool } from '../stores/sessions'
import { NEW_SESSION_TITLE } from '../stores/sessions'

export const NO_SESSION_SELECTED = 'No session selected'
export const GENERAL_PLACE = 'General'
export const LOCAL_AGENT = 'Local'
export const SERVER_LABEL = 'Server'
export const UNKNOWN_SERVER = 'Unknown server'
export const RESOLVING_WORK_DIR = 'Resolving work directory…'
export const PLACE_SEPARATOR = '›'

/**
 * Where a connection's chats live, as the header and footer name it: the
 * project's name, "General" for the agent's own workspace when it also has
 * projects, else nothing (also for another agent's or a server's connection).
 */
export function placeLabel(match: ProjectDto | 'general' | null, projectCount: number): string | null {
  if (match === null) return null
  if (match === 'general') return projectCount > 0 ? GENERAL_PLACE : null
  return match.name
}

/** The header's label as parts joined by spaces; one part when nothing is selected. */
export function sessionLabelParts(session: { title: string } | null, place: string | null): string[] {
  if (session === null) return [NO_SESSION_SELECTED]
  const title = session.title === NEW_SESSION_TITLE ? null : session.title
  if (place === null) return title === null ? [] : [title]
  return title === null ? [place] : [place, PLACE_SEPARATOR, title]
}

/** Every tool call of the transcript, oldest first; equal times keep transcript order. */
export function toolCallsInOrder(messages: readonly TranscriptMessage[]): TranscriptTool[] {
  const calls: TranscriptTool[] = []
  for (const message of messages) {
    for (const block of message.blocks ?? []) {
      if (block.type === 'tool') calls.push(block.tool)
    }
  }
  // Array.prototype.sort is stable, which keeps ties in transcript order.
  return calls.sort((a, b) => a.timestamp.getTime() - b.timestamp.getTime())
}

/** Whether the transcript's end is within reach: the view follows new text then. */
export function isNearBottom(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight <= 80
}
