// What changes what the user looks at: switching to another agent, to a
// remote server, or opening a given chat. Each action's first command is the
// only one that can reject; every later step logs or swallows its own
// failure, so once the switch succeeded the routing always happens.

import type { Router } from 'vue-router'
import { commands } from '../bindings'
import { ROUTE } from '../router'
import { refreshAgentConfig } from './agentConfig'
import { useConnections } from './connections'
import { reloadOnboardingState, useOnboarding } from './onboarding'
import { profileForConnection, reloadProfiles, useProfiles } from './profiles'
import { openIdleProjects, refreshProjects, useProjects } from './projects'
import {
  connectServer,
  currentConnectionId,
  refreshServers,
  serverForConnection,
  useServers,
} from './servers'
import { clearSelectionAndDrafts, refreshSessions, useSessions } from './sessions'

export interface NavigationOptions {
  /** Stay on the current page instead of going to the chat. */
  stayOnPage?: boolean
}

export interface SessionTarget {
  connectionId: string
  sessionId: string
}

type RouteName = (typeof ROUTE)[keyof typeof ROUTE]

const profiles = useProfiles()
const projects = useProjects()
const servers = useServers()
const onboarding = useOnboarding()

function ignore(): void {}

/**
 * Lists the active agent's projects, its own sessions and, after opening the
 * idle projects, the sessions of every open project. Never rejects.
 */
export async function loadProjectsAndSessions(): Promise<void> {
  await refreshProjects()
  const ownSessions = refreshSessions(profiles.embeddedConnectionId.value).catch(ignore)
  await openIdleProjects()
  const open = projects.projects.value.filter((project) => project.isOpen)
  await Promise.all([
    ownSessions,
    ...open.map((project) => refreshSessions(project.connectionId).catch(ignore)),
  ])
}

function clearSelectionIfMoved(before: string): void {
  if (currentConnectionId.value !== before) clearSelectionAndDrafts()
}

async function switchProfileSteps(profileId: string, options: NavigationOptions): Promise<RouteName | null> {
  const before = currentConnectionId.value
  await commands.setActiveProfile(profileId)
  await Promise.all([reloadProfiles(), refreshServers()])
  clearSelectionIfMoved(before)
  await reloadOnboardingState()
  void loadProjectsAndSessions()
  useConnections().refreshWorkDir(currentConnectionId.value).catch(ignore)
  refreshAgentConfig().catch(ignore)
  if (!onboarding.completed.value) return ROUTE.onboarding
  return options.stayOnPage === true ? null : ROUTE.chat
}

async function switchServerSteps(serverId: string, options: NavigationOptions): Promise<RouteName | null> {
  const before = currentConnectionId.value
  const server = await commands.setActiveServer(serverId)
  await refreshServers()
  clearSelectionIfMoved(before)
  if (servers.isOnline(server)) {
    refreshSessions(server.connectionId).catch(ignore)
  } else if (!servers.isConnecting(server.id)) {
    // A failed dial is kept by the servers store; the chat opens anyway.
    await connectServer(server.id)
  }
  refreshAgentConfig().catch(ignore)
  return options.stayOnPage === true ? null : ROUTE.chat
}

export function useNavigation(router: Router) {
  async function show(name: RouteName | null): Promise<void> {
    if (name === null || router.currentRoute.value.name === name) return
    await router.replace({ name })
  }

  async function switchProfile(profileId: string, options: NavigationOptions = {}): Promise<void> {
    await show(await switchProfileSteps(profileId, options))
  }

  async function switchServer(serverId: string, options: NavigationOptions = {}): Promise<void> {
    await show(await switchServerSteps(serverId, options))
  }

  async function openSession(target: SessionTarget): Promise<void> {
    const owner = profileForConnection(target.connectionId)
    const server = serverForConnection(target.connectionId)
    let route: RouteName | null = null
    if (owner !== null && (!owner.isActive || servers.activeServer.value !== null)) {
      route = await switchProfileSteps(owner.id, {})
    } else if (owner === null && server !== null && !server.isActive) {
      route = await switchServerSteps(server.id, {})
    } else if (owner === null && server === null) {
      return
    }
    if (route === ROUTE.onboarding) {
      await show(route)
      return
    }
    const match = projects.projectForConnection(target.connectionId)
    if (match !== null && match !== 'general') {
      projects.setCollapsed(match.connectionId, false)
      await refreshSessions(match.connectionId).catch(ignore)
    }
    await useSessions().selectSession(target.sessionId, target.connectionId)
    await show(ROUTE.chat)
  }

  return { switchProfile, switchServer, openSession }
}
