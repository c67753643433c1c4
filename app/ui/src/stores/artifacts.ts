// The Files view's store: the files of the active agent's General workspace
// or of one of its projects, folder by folder as they are opened, the open
// tabs and the preview of the current one. One copy per page; it keeps its
// state while the view is left, so coming back shows the tree as it was.

import { computed, readonly, ref } from 'vue'
import { commands, type ArtifactContentDto, type ArtifactEntryDto } from '../bindings'
import { errorMessage, invokePlugin } from '../lib/ipc'
import { useProfiles } from './profiles'
import { useProjects } from './projects'

export const REFRESH_INTERVAL_MS = 4000
export const DELETE_BUTTON = 'Delete'
export const CANCEL_BUTTON = 'Cancel'

export function deleteTitle(name: string): string {
  return `Delete “${name}”?`
}
export function deleteFolderMessage(fullPath: string): string {
  return `This deletes the folder ${fullPath} and everything in it from disk. It can't be undone.`
}
export function deleteFileMessage(fullPath: string): string {
  return `This deletes ${fullPath} from disk. It can't be undone.`
}

const ROOT = ''

const projectId = ref<string | null>(null)
let agentOfLastSet: string | null = null
const listings = ref<Map<string, ArtifactEntryDto[]>>(new Map())
const loadingDirs = ref<Set<string>>(new Set())
const dirErrors = ref<Map<string, string>>(new Map())
const expanded = ref<Set<string>>(new Set())
const openPaths = ref<string[]>([])
const selectedPath = ref<string | null>(null)
const previewContent = ref<ArtifactContentDto | null>(null)
const isPreviewLoading = ref(false)
const previewError = ref<string | null>(null)

let listingCounter = 0
const newestListing = new Map<string, number>()
let previewCounter = 0

const projects = useProjects()
const profiles = useProfiles()

const rootEntries = computed(() => listings.value.get(ROOT) ?? [])
const isLoading = computed(() => loadingDirs.value.has(ROOT) && !listings.value.has(ROOT))
const error = computed(() => dirErrors.value.get(ROOT) ?? null)
const project = computed(() => projects.projects.value.find((entry) => entry.id === projectId.value) ?? null)

function withEntry<K, V>(map: Map<K, V>, key: K, value: V): Map<K, V> {
  return new Map(map).set(key, value)
}
function withoutEntry<K, V>(map: Map<K, V>, key: K): Map<K, V> {
  const next = new Map(map)
  next.delete(key)
  return next
}
function withMember(set: Set<string>, member: string, present: boolean): Set<string> {
  const next = new Set(set)
  if (present) next.add(member)
  else next.delete(member)
  return next
}

function sameListing(held: readonly ArtifactEntryDto[] | undefined, next: readonly ArtifactEntryDto[]): boolean {
  if (held === undefined || held.length !== next.length) return false
  return held.every((entry, index) => {
    const other = next[index]
    return (
      other !== undefined &&
      entry.path === other.path &&
      entry.isDir === other.isDir &&
      entry.size === other.size &&
      entry.modifiedMs === other.modifiedMs
    )
  })
}

async function loadDir(dir: string, silent: boolean): Promise<void> {
  const number = ++listingCounter
  newestListing.set(dir, number)
  if (!silent) loadingDirs.value = withMember(loadingDirs.value, dir, true)
  const shownProject = projectId.value
  const current = () => newestListing.get(dir) === number && projectId.value === shownProject
  try {
    const listed = await commands.listArtifacts(shownProject, dir)
    if (current()) {
      if (!sameListing(listings.value.get(dir), listed)) listings.value = withEntry(listings.value, dir, listed)
      if (dirErrors.value.has(dir)) dirErrors.value = withoutEntry(dirErrors.value, dir)
    }
  } catch (failure) {
    if (current()) dirErrors.value = withEntry(dirErrors.value, dir, errorMessage(failure))
  } finally {
    if (newestListing.get(dir) === number) {
      newestListing.delete(dir)
      if (loadingDirs.value.has(dir)) loadingDirs.value = withMember(loadingDirs.value, dir, false)
    }
  }
}

function clearPreview(): void {
  previewCounter++
  selectedPath.value = null
  previewContent.value = null
  previewError.value = null
  isPreviewLoading.value = false
}

/** Shows a project's folder (null: the General workspace); starts afresh unless it is already shown. */
async function setProject(id: string | null): Promise<void> {
  const agent = profiles.activeProfile.value?.id ?? null
  if (id === projectId.value && agent === agentOfLastSet && listings.value.has(ROOT)) return
  projectId.value = id
  agentOfLastSet = agent
  listings.value = new Map()
  dirErrors.value = new Map()
  expanded.value = new Set()
  openPaths.value = []
  clearPreview()
  await loadDir(ROOT, false)
}

/** Points the view at the active project, or General; does not wait. */
function showActiveProject(): void {
  void setProject(projects.activeProject.value?.id ?? null)
}

/** Lists the base folder and every open folder again, all at once. */
async function refreshArtifacts(silent = false): Promise<void> {
  await Promise.all([ROOT, ...expanded.value].map((dir) => loadDir(dir, silent)))
}

function toggleDir(path: string): void {
  if (expanded.value.has(path)) {
    expanded.value = withMember(expanded.value, path, false)
    return
  }
  expanded.value = withMember(expanded.value, path, true)
  if (!listings.value.has(path)) void loadDir(path, false)
}

function childrenOf(path: string): readonly ArtifactEntryDto[] {
  return listings.value.get(path) ?? []
}

/** Opens a file's tab (if new) and reads it again; only the newest read is shown. */
async function selectArtifact(path: string): Promise<void> {
  if (!openPaths.value.includes(path)) openPaths.value = [...openPaths.value, path]
  const number = ++previewCounter
  selectedPath.value = path
  previewContent.value = null
  previewError.value = null
  isPreviewLoading.value = true
  try {
    const content = await commands.readArtifact(projectId.value, path)
    if (previewCounter === number) previewContent.value = content
  } catch (failure) {
    if (previewCounter === number) previewError.value = errorMessage(failure)
  }
  if (previewCounter === number) isPreviewLoading.value = false
}

function closeArtifact(path: string): void {
  const index = openPaths.value.indexOf(path)
  if (index < 0) return
  const rest = openPaths.value.filter((open) => open !== path)
  openPaths.value = rest
  if (path !== selectedPath.value) return
  const next = rest[Math.min(index, rest.length - 1)]
  if (next !== undefined) void selectArtifact(next)
  else clearPreview()
}

function findEntry(path: string): ArtifactEntryDto | undefined {
  for (const entries of listings.value.values()) {
    const found = entries.find((entry) => entry.path === path)
    if (found !== undefined) return found
  }
  return undefined
}

async function confirmDelete(folder: string, path: string): Promise<boolean> {
  const entry = findEntry(path)
  const fullPath = `${folder}/${path}`
  const answer = await invokePlugin<string>('dialog', 'message', {
    title: deleteTitle(entry?.name ?? path),
    message: entry?.isDir === true ? deleteFolderMessage(fullPath) : deleteFileMessage(fullPath),
    kind: 'warning',
    buttons: 'OkCancel',
    okLabel: DELETE_BUTTON,
    cancelLabel: CANCEL_BUTTON,
  })
  return answer === 'Ok'
}

function forgetDeleted(deleted: string): void {
  const affected = (path: string) => path === deleted || path.startsWith(`${deleted}/`)
  const next = new Map<string, ArtifactEntryDto[]>()
  for (const [dir, entries] of listings.value) {
    if (affected(dir)) continue
    next.set(dir, entries.filter((entry) => !affected(entry.path)))
  }
  listings.value = next
  expanded.value = new Set([...expanded.value].filter((dir) => !affected(dir)))
  openPaths.value = openPaths.value.filter((path) => !affected(path) || path === selectedPath.value)
  if (selectedPath.value !== null && affected(selectedPath.value)) closeArtifact(selectedPath.value)
}

/**
 * Deletes a file or folder; in a project the user confirms first. Answers
 * false when declined; rejects with the command's error.
 */
async function deleteArtifact(path: string): Promise<boolean> {
  const shown = project.value
  if (shown !== null && !(await confirmDelete(shown.path, path))) return false
  await commands.deleteArtifact(projectId.value, path)
  forgetDeleted(path)
  return true
}

export function useArtifacts() {
  return {
    projectId: readonly(projectId),
    project,
    rootEntries,
    isLoading,
    error,
    loadingDirs: readonly(loadingDirs),
    dirErrors: readonly(dirErrors),
    expanded: readonly(expanded),
    openPaths: readonly(openPaths),
    selectedPath: readonly(selectedPath),
    previewContent: readonly(previewContent),
    isPreviewLoading: readonly(isPreviewLoading),
    previewError: readonly(previewError),
    showActiveProject,
    setProject,
    refreshArtifacts,
    toggleDir,
    childrenOf,
    selectArtifact,
    closeArtifact,
    deleteArtifact,
  }
}
