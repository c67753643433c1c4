// What the page does at start-up, in order. Each stage starts when the one
// before it has finished; the steps of a stage run at the same time. Nothing
// here blocks the first paint: the layout is already on screen and fills in
// as the stores load.

import type { StartupStage } from './lib/startup'
import { useAgentConfig } from './stores/agentConfig'
import { initConnections } from './stores/connections'
import { useNotifications } from './stores/notifications'
import { useProfiles } from './stores/profiles'
import { useProjects } from './stores/projects'
import { useServers } from './stores/servers'
import { useSessions } from './stores/sessions'
import { useUpdater } from './stores/updater'

export function startupStages(): StartupStage[] {
  const profiles = useProfiles()
  const projects = useProjects()
  const servers = useServers()
  const sessions = useSessions()
  const agentConfig = useAgentConfig()
  const notifications = useNotifications()
  const updater = useUpdater()
  return [
    [
      { name: 'profiles', run: profiles.loadProfilesAndTemplates },
      { name: 'connections', run: initConnections },
      { name: 'project listeners', run: projects.listenForProjectEvents },
    ],
    [{ name: 'servers', run: servers.connectServersAtStartup }],
    [
      { name: 'sessions', run: sessions.initSessions },
      { name: 'agent information', run: agentConfig.initAgentInfo },
      { name: 'notifications', run: notifications.initNotifications },
      {
        name: 'projects',
        // A remote server's chats are the server's own: no local project is
        // listed or opened while one is active.
        run: async () => {
          if (servers.activeServer.value === null) await projects.openProjectsAtStartup()
        },
      },
    ],
    [{ name: 'update check', run: updater.checkForUpdates }],
  ]
}
