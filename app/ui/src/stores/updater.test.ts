// The updater store over a bridge that answers at once: the check runs once
// per page, the progress the download's events make, failures and retries.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { channelEventName } from '../lib/ipc'
import { installAnsweringBridge, type Answer } from '../testdata/answeringBridge'
import type { DownloadEvent, Update } from './updater'

type Store = typeof import('./updater')

const FOUND: Update = { rid: 7, version: '0.9.0', currentVersion: '0.8.0', date: null, body: 'Faster.' }

let bridge: ReturnType<typeof installAnsweringBridge>
let store: Store
let consoleError: ReturnType<typeof vi.spyOn>

async function start(answers: Record<string, Answer>) {
  vi.resetModules()
  bridge = installAnsweringBridge({ 'plugin:process|restart': () => null, ...answers })
  store = await import('./updater')
}

// A download that sends `events` on the call's channel, then ends as `end` says.
function download(events: DownloadEvent[], end: () => unknown = () => null): Answer {
  return (args) => {
    for (const message of events) bridge.deliver(channelEventName(args.onEvent as number), message)
    return end()
  }
}

beforeEach(() => {
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  consoleError.mockRestore()
  vi.unstubAllGlobals()
})

describe('checkForUpdates', () => {
  it('keeps a found update and opens the dialog, and checks only once per page', async () => {
    await start({ 'plugin:updater|check': () => FOUND })
    const updater = store.useUpdater()
    await updater.checkForUpdates()
    await store.useUpdater().checkForUpdates()
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(1)
    expect(updater.update.value).toEqual(FOUND)
    expect(updater.isOpen.value).toBe(true)
  })

  it('stays closed when there is no update', async () => {
    await start({ 'plugin:updater|check': () => null })
    const updater = store.useUpdater()
    await updater.checkForUpdates()
    expect(updater.isOpen.value).toBe(false)
    expect(updater.update.value).toBeNull()
  })

  it('writes a failure to the console only, and does not check again', async () => {
    await start({
      'plugin:updater|check': () => {
        throw 'the update manifest is not valid: expected value'
      },
    })
    const updater = store.useUpdater()
    await updater.checkForUpdates()
    await updater.checkForUpdates()
    expect(consoleError).toHaveBeenCalledWith(store.UPDATE_CHECK_FAILED, 'the update manifest is not valid: expected value')
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(1)
    expect(updater.isOpen.value).toBe(false)
    expect(updater.error.value).toBeNull()
  })
})

describe('installUpdate', () => {
  it('does nothing without a kept update', async () => {
    await start({})
    await store.useUpdater().installUpdate()
    expect(bridge.commands()).toEqual([])
  })

  it('follows the progress, capped at full, then restarts', async () => {
    const seen: number[] = []
    await start({
      'plugin:updater|check': () => FOUND,
      'plugin:updater|download_and_install': (args) => {
        const channel = channelEventName(args.onEvent as number)
        const updater = store.useUpdater()
        seen.push(updater.downloadProgress.value)
        bridge.deliver(channel, { event: 'Started', data: { contentLength: 100 } })
        for (const chunkLength of [30, 50, 40]) {
          bridge.deliver(channel, { event: 'Progress', data: { chunkLength } })
          seen.push(updater.downloadProgress.value)
        }
        expect(updater.isDownloading.value).toBe(true)
        bridge.deliver(channel, { event: 'Finished' })
        seen.push(updater.downloadProgress.value)
        return null
      },
    })
    const updater = store.useUpdater()
    await updater.checkForUpdates()
    await updater.installUpdate()
    expect(seen).toEqual([0, 0.3, 0.8, 1, 1])
    expect(bridge.argsOf('plugin:updater|download_and_install')[0]).toMatchObject({ rid: 7 })
    expect(bridge.commands()).toEqual([
      'plugin:updater|check',
      'plugin:updater|download_and_install',
      'plugin:process|restart',
    ])
  })

  it('keeps the bar at 0 without a content length until Finished', async () => {
    const seen: number[] = []
    await start({
      'plugin:updater|check': () => FOUND,
      'plugin:updater|download_and_install': (args) => {
        const channel = channelEventName(args.onEvent as number)
        bridge.deliver(channel, { event: 'Started', data: {} })
        bridge.deliver(channel, { event: 'Progress', data: { chunkLength: 4096 } })
        seen.push(store.useUpdater().downloadProgress.value)
        bridge.deliver(channel, { event: 'Finished' })
        seen.push(store.useUpdater().downloadProgress.value)
        return null
      },
    })
    await store.useUpdater().checkForUpdates()
    await store.useUpdater().installUpdate()
    expect(seen).toEqual([0, 1])
  })

  it('shows a failure, and a retry starts over from 0 with the error cleared', async () => {
    let attempt = 0
    const atStart: { progress: number; error: string | null; downloading: boolean }[] = []
    await start({
      'plugin:updater|check': () => FOUND,
      'plugin:updater|download_and_install': (args) => {
        const updater = store.useUpdater()
        atStart.push({
          progress: updater.downloadProgress.value,
          error: updater.error.value,
          downloading: updater.isDownloading.value,
        })
        attempt += 1
        const events: DownloadEvent[] = [
          { event: 'Started', data: { contentLength: 10 } },
          { event: 'Progress', data: { chunkLength: 5 } },
        ]
        return download(events, () => {
          if (attempt === 1) throw "the update's signature does not match the downloaded file"
          return null
        })(args)
      },
    })
    const updater = store.useUpdater()
    await updater.checkForUpdates()
    await updater.installUpdate()
    expect(updater.error.value).toBe("the update's signature does not match the downloaded file")
    expect(updater.isDownloading.value).toBe(false)
    expect(updater.isOpen.value).toBe(true)
    expect(updater.downloadProgress.value).toBe(0.5)
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(0)

    await updater.installUpdate()
    expect(atStart).toEqual([
      { progress: 0, error: null, downloading: true },
      { progress: 0, error: null, downloading: true },
    ])
    expect(updater.error.value).toBeNull()
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(1)
  })

  it("shows an error object's message", async () => {
    await start({
      'plugin:updater|check': () => FOUND,
      'plugin:updater|download_and_install': () => {
        throw { kind: 'io', message: 'disk full' }
      },
    })
    await store.useUpdater().checkForUpdates()
    await store.useUpdater().installUpdate()
    expect(store.useUpdater().error.value).toBe('disk full')
  })
})

describe('dismiss', () => {
  it('closes the dialog and keeps the update', async () => {
    await start({ 'plugin:updater|check': () => FOUND })
    const updater = store.useUpdater()
    await updater.checkForUpdates()
    updater.dismiss()
    expect(updater.isOpen.value).toBe(false)
    expect(updater.update.value).toEqual(FOUND)
  })
})
