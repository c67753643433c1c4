// The page's routes, kept after "#" in the window's URL. Each view is loaded
// on first use. Until the active agent has finished onboarding, every route
// leads to the onboarding view.

import {
  createRouter,
  createWebHashHistory,
  type LocationQueryValue,
  type RouteLocationRaw,
  type RouteRecordNameGeneric,
  type RouteRecordRaw,
  type Router,
  type RouterHistory,
} from 'vue-router'
import { loadOnboardingState, useOnboarding } from './stores/onboarding'

export const ROUTE = {
  chat: 'chat',
  settings: 'settings',
  agentSettings: 'agent-settings',
  artifacts: 'artifacts',
  onboarding: 'onboarding',
} as const

function queryText(value: LocationQueryValue | LocationQueryValue[] | undefined): string | null {
  const first = Array.isArray(value) ? value[0] : value
  return first ?? null
}

export const routes: RouteRecordRaw[] = [
  { path: '/', name: ROUTE.chat, component: () => import('./views/ChatView.vue') },
  {
    path: '/settings',
    name: ROUTE.settings,
    component: () => import('./views/SettingsView.vue'),
    props: (route) => ({ tab: queryText(route.query.tab), server: queryText(route.query.server) }),
  },
  {
    path: '/agents/:id/settings',
    name: ROUTE.agentSettings,
    component: () => import('./views/AgentSettingsView.vue'),
    props: true,
  },
  { path: '/artifacts', name: ROUTE.artifacts, component: () => import('./views/ArtifactsView.vue') },
  { path: '/onboarding', name: ROUTE.onboarding, component: () => import('./views/OnboardingView.vue') },
  // A stale or mistyped address would otherwise show an empty window.
  { path: '/:unknown(.*)*', redirect: '/' },
]

const ROUTES_WITHOUT_SIDEBAR: readonly RouteRecordNameGeneric[] = [
  ROUTE.settings,
  ROUTE.agentSettings,
  ROUTE.artifacts,
  ROUTE.onboarding,
]

/** The sidebar belongs to the chat; the other views use the whole window. */
export function routeShowsSidebar(name: RouteRecordNameGeneric): boolean {
  return !ROUTES_WITHOUT_SIDEBAR.includes(name)
}

/** Where a navigation to `target` ends, given whether onboarding is done. */
export function onboardingRedirect(
  target: RouteRecordNameGeneric,
  onboardingCompleted: boolean,
): RouteLocationRaw | true {
  if (onboardingCompleted || target === ROUTE.onboarding) return true
  return { name: ROUTE.onboarding }
}

export function createAppRouter(history: RouterHistory = createWebHashHistory()): Router {
  const router = createRouter({ history, routes })
  const onboarding = useOnboarding()
  router.beforeEach(async (to) => {
    await loadOnboardingState()
    return onboardingRedirect(to.name, onboarding.completed.value)
  })
  return router
}
