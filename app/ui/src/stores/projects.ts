// The projects store. A stub until the projects subsystem fills it in.

import { readonly, ref } from 'vue'

/** The fields of a project record the root relies on. */
export interface ProjectSummary {
  id: string
  connectionId: string
}

const activeProject = ref<ProjectSummary | null>(null)

/**
 * Start-up, stage one: marks projects open or stopped on "embedded:ready" and
 * "project:stopped". Stub: does nothing.
 */
async function listenForProjectEvents(): Promise<void> {}

/**
 * Start-up, stage three (only without an active remote server): lists the
 * active agent's projects, opens those neither open, missing nor collapsed,
 * and waits for their sessions. Stub: does nothing.
 */
async function openProjectsAtStartup(): Promise<void> {}

/**
 * Makes the project of `connectionId` the active agent's active project when
 * it is one of that agent's local connections. Stub: does nothing.
 */
function followSession(_connectionId: string): void {}

export function useProjects() {
  return {
    activeProject: readonly(activeProject),
    listenForProjectEvents,
    openProjectsAtStartup,
    followSession,
  }
}
