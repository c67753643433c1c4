// @vitest-environment happy-dom
// The Files view over its real store and bindings, with the back end's
// answers given by the test: the tree, the previews of each kind, tabs,
// deletion with and without confirmation, and answers arriving late.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { ArtifactContentDto, ArtifactEntryDto, ProfileDto, ProjectDto } from '../bindings'
import { installAnsweringBridge } from '../testdata/answeringBridge'

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0))
    await nextTick()
  }
}

const profile: ProfileDto = {
  id: 'p1',
  name: 'Agent',
  description: '',
  icon: 'bot',
  color: '',
  template: 'general',
  createdAt: 1,
  isActive: true,
  onboarded: true,
  embeddedConnectionId: 'local:p1',
  dir: '/data/profiles/p1',
  sharedMemory: false,
}
const project: ProjectDto = {
  id: 'proj',
  profileId: 'p1',
  name: 'Website',
  path: '/home/u/proj',
  createdAt: 1,
  lastOpenedAt: null,
  connectionId: 'local:p1/proj',
  isOpen: true,
  alsoUsedBy: [],
  isHomeDir: false,
  folderMissing: false,
  allowShell: null,
}

function file(path: string, size = 10): ArtifactEntryDto {
  return { path, name: path.slice(path.lastIndexOf('/') + 1), isDir: false, size, modifiedMs: 1000 }
}
function folder(path: string): ArtifactEntryDto {
  return { ...file(path, 4096), isDir: true }
}
function content(extra: Partial<ArtifactContentDto>): ArtifactContentDto {
  return { kind: 'text', text: null, base64: null, mimeType: null, size: 0, ...extra }
}

const PNG_BASE64 = 'iVBORw0KGgo='
let disk: Record<string, ArtifactEntryDto[]>
let files: Record<string, ArtifactContentDto>
let dialogAnswer: string
let bridge: ReturnType<typeof installAnsweringBridge>
let app: App | null = null

function key(args: Record<string, unknown> | undefined, member: 'dir' | 'path'): string {
  return `${String(args?.projectId ?? 'general')}:${String(args?.[member] ?? '')}`
}

async function start(shown: string | null) {
  vi.resetModules()
  localStorage.clear()
  bridge = installAnsweringBridge({
    list_profiles: () => [profile],
    list_profile_templates: () => [],
    list_projects: () => [project],
    track_view_opened: () => null,
    get_connection_work_dir: () => '/data/profiles/p1/workspace',
    list_artifacts: (args) => {
      const listed = disk[key(args, 'dir')]
      if (listed === undefined) throw { kind: 'not_found', message: `can't list ${key(args, 'dir')}` }
      return listed
    },
    read_artifact: (args) => {
      const found = files[key(args, 'path')]
      if (found === undefined) throw { kind: 'not_found', message: 'no such file' }
      return found
    },
    delete_artifact: (args) => {
      const deleted = key(args, 'path')
      for (const dir of Object.keys(disk)) disk[dir] = disk[dir]!.filter((entry) => `${dir.split(':')[0]}:${entry.path}` !== deleted)
      return null
    },
    'plugin:dialog|message': () => dialogAnswer,
  })
  const profiles = await import('../stores/profiles')
  await profiles.loadProfiles()
  const projects = await import('../stores/projects')
  await projects.refreshProjects()
  const { useArtifacts } = await import('../stores/artifacts')
  const artifacts = useArtifacts()
  await artifacts.setProject(shown)
  const { default: ArtifactsView } = await import('./ArtifactsView.vue')
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', name: 'chat', component: { render: () => null } },
      { path: '/artifacts', name: 'artifacts', component: ArtifactsView },
    ],
  })
  await router.push('/artifacts')
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp(ArtifactsView)
  app.use(router)
  app.mount(root)
  await settle()
  return { artifacts, router }
}

const text = (selector: string) => document.querySelector(selector)?.textContent?.trim() ?? null
const rows = () => [...document.querySelectorAll('[data-artifact-row]')].map((row) => row.getAttribute('data-artifact-row'))
const tabs = () => [...document.querySelectorAll('[data-artifact-tab]')].map((tab) => tab.getAttribute('data-artifact-tab'))

async function click(selector: string): Promise<void> {
  const element = document.querySelector<HTMLElement>(selector)
  if (element === null) throw new Error(`nothing matches ${selector}`)
  element.click()
  await settle()
}

beforeEach(() => {
  dialogAnswer = 'Ok'
  disk = {
    'proj:': [folder('docs'), file('notes.txt'), file('pic.png', 8), file('big.bin', 12 * 1048576), file('blob.bin', 500)],
    'proj:docs': [],
    'general:': [],
  }
  files = {
    'proj:notes.txt': content({ kind: 'text', text: 'first line\nsecond line', size: 22 }),
    'proj:pic.png': content({ kind: 'image', base64: PNG_BASE64, mimeType: 'image/png', size: 8 }),
    'proj:big.bin': content({ kind: 'too_large', size: 12 * 1048576 }),
    'proj:blob.bin': content({ kind: 'binary', size: 500 }),
  }
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('the Files view', () => {
  it('lists the project, previews text, images, too large and binary files in tabs', async () => {
    await start('proj')
    expect(text('[data-artifact-base]')).toBe('/home/u/proj')
    expect(text('[data-artifact-picker]')).toBe('Website ▾')
    expect(rows()).toEqual(['docs', 'notes.txt', 'pic.png', 'big.bin', 'blob.bin'])
    expect(text('[data-artifact-preview]')).toBe('Select a file to preview')

    await click('[data-artifact-row="notes.txt"]')
    expect(document.querySelector('[data-artifact-text]')?.textContent).toBe('first line\nsecond line')
    expect(document.querySelector('[data-artifact-row="notes.txt"]')?.getAttribute('data-selected')).toBe('true')

    await click('[data-artifact-row="pic.png"]')
    expect(document.querySelector('[data-artifact-image]')?.getAttribute('src')).toBe(`data:image/png;base64,${PNG_BASE64}`)

    await click('[data-artifact-row="big.bin"]')
    expect(text('[data-artifact-notice]')).toBe('File is too large to preview (12.0 MB).')

    await click('[data-artifact-row="blob.bin"]')
    expect(text('[data-artifact-notice]')).toBe('Binary file — no preview available (500 B).')
    expect(tabs()).toEqual(['notes.txt', 'pic.png', 'big.bin', 'blob.bin'])

    await click('[data-artifact-tab="notes.txt"]')
    expect(document.querySelector('[data-artifact-text]')?.textContent).toBe('first line\nsecond line')
  })

  it('shows a failed preview and a failed listing as their error texts', async () => {
    await start('proj')
    delete files['proj:notes.txt']
    await click('[data-artifact-row="notes.txt"]')
    expect(text('[data-artifact-content]')).toBe('no such file')
    delete disk['proj:']
    const { useArtifacts } = await import('../stores/artifacts')
    await useArtifacts().refreshArtifacts(true)
    await settle()
    expect(text('[data-artifact-error]')).toBe("can't list proj:")
  })

  it('opens folders on demand: an empty one reads "Empty" and is not listed again when reopened', async () => {
    await start('proj')
    await click('[data-artifact-row="docs"]')
    expect(document.querySelector('[data-artifact-tree]')?.textContent).toContain('Empty')
    await click('[data-artifact-row="docs"]')
    await click('[data-artifact-row="docs"]')
    expect(bridge.callsOf('list_artifacts').map((call) => call.args)).toEqual([
      { projectId: 'proj', dir: '' },
      { projectId: 'proj', dir: '' },
      { projectId: 'proj', dir: 'docs' },
    ])
  })

  it('asks before deleting in a project; a declined question changes nothing', async () => {
    await start('proj')
    await click('[data-artifact-row="notes.txt"]')
    dialogAnswer = 'Cancel'
    await click('[data-artifact-row="notes.txt"] [data-artifact-delete]')
    expect(bridge.callsOf('delete_artifact')).toEqual([])
    expect(rows()).toContain('notes.txt')

    dialogAnswer = 'Ok'
    await click('[data-artifact-row="notes.txt"] [data-artifact-delete]')
    expect(bridge.callsOf('plugin:dialog|message').map((call) => call.args)).toEqual(
      Array(2).fill({
        title: 'Delete “notes.txt”?',
        message: "This deletes /home/u/proj/notes.txt from disk. It can't be undone.",
        kind: 'warning',
        buttons: 'OkCancel',
        okLabel: 'Delete',
        cancelLabel: 'Cancel',
      }),
    )
    expect(bridge.callsOf('delete_artifact').map((call) => call.args)).toEqual([{ projectId: 'proj', path: 'notes.txt' }])
    expect(rows()).toEqual(['docs', 'pic.png', 'big.bin', 'blob.bin'])
    expect(tabs()).toEqual([])
    expect(text('[data-artifact-preview]')).toBe('Select a file to preview')
  })

  it('names a folder in the question', async () => {
    await start('proj')
    await click('[data-artifact-row="docs"] [data-artifact-delete]')
    expect(bridge.callsOf('plugin:dialog|message')[0]?.args?.message).toBe(
      "This deletes the folder /home/u/proj/docs and everything in it from disk. It can't be undone.",
    )
    expect(rows()).toEqual(['notes.txt', 'pic.png', 'big.bin', 'blob.bin'])
  })

  it('shows General empty and deletes there without asking', async () => {
    await start(null)
    expect(text('[data-artifact-empty]')).toBe('No files yetFiles the agent creates will show up here.')
    expect(text('[data-artifact-base]')).toBe('/data/profiles/p1/workspace')
    disk['general:'] = [file('out.txt')]
    const { useArtifacts } = await import('../stores/artifacts')
    await useArtifacts().refreshArtifacts(true)
    await settle()
    await click('[data-artifact-row="out.txt"] [data-artifact-delete]')
    expect(bridge.callsOf('plugin:dialog|message')).toEqual([])
    expect(bridge.callsOf('delete_artifact').map((call) => call.args)).toEqual([{ projectId: null, path: 'out.txt' }])
  })

  it('reads "This folder is empty" for an empty project', async () => {
    disk['proj:'] = []
    await start('proj')
    expect(text('[data-artifact-empty]')).toBe('This folder is empty')
  })
})

describe('refreshing', () => {
  it('lists again every 4000 ms while the window is visible, and once as soon as it shows again', async () => {
    let visibility = 'visible'
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility })
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    try {
      await start('proj')
      const listings = () => bridge.callsOf('list_artifacts').length
      const before = listings()
      await vi.advanceTimersByTimeAsync(3999)
      expect(listings()).toBe(before)
      await vi.advanceTimersByTimeAsync(1)
      await settle()
      expect(listings()).toBe(before + 1)
      visibility = 'hidden'
      await vi.advanceTimersByTimeAsync(12000)
      await settle()
      expect(listings()).toBe(before + 1)
      visibility = 'visible'
      document.dispatchEvent(new Event('visibilitychange'))
      await settle()
      expect(listings()).toBe(before + 2)
      app?.unmount()
      app = null
      await vi.advanceTimersByTimeAsync(8000)
      expect(listings()).toBe(before + 2)
    } finally {
      vi.useRealTimers()
      delete (document as unknown as Record<string, unknown>).visibilityState
    }
  })
})

describe('the Files store', () => {
  it('closes tabs to the neighbour that took their place, or the new last one', async () => {
    const { artifacts } = await start('proj')
    for (const path of ['notes.txt', 'pic.png', 'blob.bin']) await artifacts.selectArtifact(path)
    await artifacts.selectArtifact('pic.png')
    artifacts.closeArtifact('pic.png')
    await settle()
    expect([artifacts.openPaths.value, artifacts.selectedPath.value]).toEqual([['notes.txt', 'blob.bin'], 'blob.bin'])
    artifacts.closeArtifact('blob.bin')
    await settle()
    expect([artifacts.openPaths.value, artifacts.selectedPath.value]).toEqual([['notes.txt'], 'notes.txt'])
    await artifacts.selectArtifact('big.bin')
    artifacts.closeArtifact('notes.txt')
    expect([artifacts.openPaths.value, artifacts.selectedPath.value]).toEqual([['big.bin'], 'big.bin'])
  })

  it('shows only the newest selection, whatever order the answers come in', async () => {
    const { artifacts } = await start('proj')
    const releases: Record<string, () => void> = {}
    bridge.answers.read_artifact = (args) =>
      new Promise((resolve) => {
        releases[String(args?.path)] = () => resolve(files[key(args, 'path')])
      })
    const first = artifacts.selectArtifact('notes.txt')
    const second = artifacts.selectArtifact('blob.bin')
    await settle()
    releases['blob.bin']!()
    await second
    releases['notes.txt']!()
    await first
    expect(artifacts.previewContent.value?.kind).toBe('binary')
    expect(artifacts.isPreviewLoading.value).toBe(false)
  })
})
