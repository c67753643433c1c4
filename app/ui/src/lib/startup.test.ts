import { afterEach, describe, expect, it, vi } from 'vitest'
import { runStartup, STARTUP_STEP_FAILED, type StartupStep } from './startup'

// A step that records when it starts and finishes only when released.
function gatedStep(name: string, log: string[]) {
  let release: () => void = () => {}
  let fail: (error: unknown) => void = () => {}
  const step: StartupStep = {
    name,
    run: () =>
      new Promise<void>((resolve, reject) => {
        log.push(`start ${name}`)
        release = () => {
          log.push(`end ${name}`)
          resolve()
        }
        fail = reject
      }),
  }
  return { step, release: () => release(), fail: (error: unknown) => fail(error) }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

afterEach(() => {
  vi.restoreAllMocks()
})

describe('runStartup', () => {
  it('starts the steps of a stage together and the next stage after all have finished', async () => {
    const log: string[] = []
    const a = gatedStep('a', log)
    const b = gatedStep('b', log)
    const c = gatedStep('c', log)
    const done = runStartup([[a.step, b.step], [c.step]])
    await settle()
    expect(log).toEqual(['start a', 'start b'])
    b.release()
    await settle()
    expect(log).toEqual(['start a', 'start b', 'end b'])
    a.release()
    await settle()
    expect(log).toEqual(['start a', 'start b', 'end b', 'end a', 'start c'])
    c.release()
    await done
  })

  it('goes on past a step that rejects or throws, and logs it', async () => {
    const errorLog = vi.spyOn(console, 'error').mockImplementation(() => {})
    const log: string[] = []
    const failing = gatedStep('failing', log)
    const throwing: StartupStep = {
      name: 'throwing',
      run: () => {
        throw new Error('sync boom')
      },
    }
    const beside = gatedStep('beside', log)
    const later = gatedStep('later', log)
    const done = runStartup([[failing.step, throwing, beside.step], [later.step]])
    await settle()
    failing.fail(new Error('boom'))
    beside.release()
    await settle()
    expect(log).toContain('start later')
    later.release()
    await done
    expect(errorLog).toHaveBeenCalledTimes(2)
    expect(errorLog).toHaveBeenCalledWith(STARTUP_STEP_FAILED, 'failing', new Error('boom'))
    expect(errorLog).toHaveBeenCalledWith(STARTUP_STEP_FAILED, 'throwing', new Error('sync boom'))
  })
})
