import { describe, expect, it } from 'vitest'
import {
  FIRST_BUDGET_MS,
  FrameBudget,
  MAX_BUDGET_MS,
  MIN_BUDGET_MS,
  TARGET_FRAME_MS,
  type BudgetScheduler,
} from './frameBudget'

// A clock moved by hand, and the frame and after-task queues run by hand.
function manualScheduler() {
  let time = 0
  let frameCallbacks: Array<() => void> = []
  let taskCallbacks: Array<() => void> = []
  const scheduler: BudgetScheduler = {
    now: () => time,
    nextFrame: (callback) => void frameCallbacks.push(callback),
    afterTask: (callback) => void taskCallbacks.push(callback),
  }
  return {
    scheduler,
    advance: (ms: number) => void (time += ms),
    endTask() {
      const callbacks = taskCallbacks
      taskCallbacks = []
      for (const callback of callbacks) callback()
    },
    frame() {
      const callbacks = frameCallbacks
      frameCallbacks = []
      for (const callback of callbacks) callback()
    },
    framesWaiting: () => frameCallbacks.length,
  }
}

// One frame of `workMs` rendering in a task, then `otherMs` of layout and
// painting before the next frame starts.
function runFrame(clock: ReturnType<typeof manualScheduler>, budget: FrameBudget, workMs: number, otherMs: number) {
  budget.left()
  clock.advance(workMs)
  budget.left()
  clock.endTask()
  clock.advance(otherMs)
  clock.frame()
}

describe('FrameBudget', () => {
  it('counts the work of every task in a frame against one budget', () => {
    const clock = manualScheduler()
    const budget = new FrameBudget(clock.scheduler)
    expect(budget.left()).toBe(true)
    clock.advance(FIRST_BUDGET_MS - 2)
    expect(budget.left()).toBe(true)
    clock.endTask()

    // A second task in the same frame (an event, a worker's answer) has only
    // the rest: two milliseconds.
    expect(budget.left()).toBe(true)
    clock.advance(2)
    expect(budget.left()).toBe(false)
    clock.endTask()

    // The next frame starts with a budget of its own.
    clock.frame()
    expect(budget.left()).toBe(true)
  })

  it('gives rendering what the rest of the frame leaves of the target, within its bounds', () => {
    const cases = [
      { name: 'painting takes most of each frame', otherMs: 30, expected: Math.max(MIN_BUDGET_MS, TARGET_FRAME_MS - 30) },
      { name: 'painting takes all of it', otherMs: 60, expected: MIN_BUDGET_MS },
      { name: 'little else happens', otherMs: 3, expected: MAX_BUDGET_MS },
    ]
    for (const { name, otherMs, expected } of cases) {
      const clock = manualScheduler()
      const budget = new FrameBudget(clock.scheduler)
      clock.frame()
      for (let frame = 0; frame < 20; frame += 1) runFrame(clock, budget, budget.budget, otherMs)
      expect(budget.budget, name).toBeCloseTo(expected, 1)
    }
  })

  it('moves halfway at a time, so one odd frame does not swing it', () => {
    const clock = manualScheduler()
    const budget = new FrameBudget(clock.scheduler)
    clock.frame()
    for (let frame = 0; frame < 20; frame += 1) runFrame(clock, budget, budget.budget, 3)
    expect(budget.budget).toBeCloseTo(MAX_BUDGET_MS, 1)
    runFrame(clock, budget, budget.budget, 200)
    expect(budget.budget).toBeCloseTo((MAX_BUDGET_MS + MIN_BUDGET_MS) / 2, 1)
  })

  it('does not measure across frames it did not watch', () => {
    const clock = manualScheduler()
    const budget = new FrameBudget(clock.scheduler)
    runFrame(clock, budget, 1, 5)
    // Frames without work: the watch stops after a couple of them.
    clock.frame()
    clock.frame()
    expect(clock.framesWaiting()).toBe(0)

    // Work again after a long quiet spell: the spell is no frame's cost.
    const before = budget.budget
    clock.advance(5000)
    runFrame(clock, budget, 1, 5)
    expect(budget.budget).toBe(before)
  })

  it('announces one resume per frame, however often asked', () => {
    const clock = manualScheduler()
    const budget = new FrameBudget(clock.scheduler)
    budget.resumeNextFrame()
    budget.resumeNextFrame()
    expect(budget.resumes.value).toBe(0)
    clock.frame()
    expect(budget.resumes.value).toBe(1)
    clock.frame()
    expect(budget.resumes.value).toBe(1)
  })

  it('is behind from a resume asked until a frame begins with nothing left over', () => {
    const clock = manualScheduler()
    const budget = new FrameBudget(clock.scheduler)
    expect(budget.behind.value).toBe(false)
    budget.resumeNextFrame()
    expect(budget.behind.value).toBe(true)
    clock.frame()
    // The resumed work left some over again.
    budget.resumeNextFrame()
    clock.frame()
    expect(budget.behind.value).toBe(true)
    // A frame without work left over: caught up.
    clock.frame()
    expect(budget.behind.value).toBe(false)
  })
})
