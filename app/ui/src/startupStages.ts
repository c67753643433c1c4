// What the page does at start-up, in order. Each stage starts when the one
// before it has finished; the steps of a stage run at the same time. Nothing
// here blocks the first paint: the layout is already on screen and fills in
// as the stores load.

import type { Router } from 'vue-router'
import type { StartupStage } from './lib/startup'
import { initAgentConfig } from './stores/agentConfig'
import { initConnections } from './stores/connections'
import { loadProjectsAndSessions, useNavigation } from './stores/navigation'
import { useNotifications } from './stores/notifications'
import { loadProfiles } from './stores/profiles'
import { installProjectListeners } from './stores/projects'
import { connectAllServers, useServers } from './stores/servers'
import { initSessions } from './stores/sessions'
import { useUpdater } from './stores/updater'

export function startupStages(router: Router): StartupStage[] {
  const servers = useServers()
  const navigation = useNavigation(router)
  const notifications = useNotifications()
  const updater = useUpdater()
  return [
    [
      { name: 'profiles', run: loadProfiles },
      { name: 'connections', run: initConnections },
      { name: 'project listeners', run: installProjectListeners },
    ],
    [{ name: 'servers', run: connectAllServers }],
    [
      { name: 'sessions', run: initSessions },
      { name: 'agent information', run: initAgentConfig },
      { name: 'notifications', run: () => notifications.initNotifications(navigation.openSession) },
      {
        name: 'projects',
        // A remote server's chats are the server's own: no local project is
        // listed or opened while one is active.
        run: async () => {
          if (servers.activeServer.value === null) await loadProjectsAndSessions()
        },
      },
    ],
    [{ name: 'update check', run: updater.checkForUpdates }],
  ]
}
