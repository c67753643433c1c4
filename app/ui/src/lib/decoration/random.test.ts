import { describe, expect, it } from 'vitest'
import { createRandom } from './random'

function draw(seed: number, count: number): number[] {
  const random = createRandom(seed)
  return Array.from({ length: count }, () => random())
}

describe('createRandom', () => {
  it('repeats its sequence for the same seed and differs for another', () => {
    expect(draw(7, 1000)).toEqual(draw(7, 1000))
    expect(draw(7, 1000)).not.toEqual(draw(8, 1000))
  })

  it('spreads its numbers evenly over [0, 1)', () => {
    const values = draw(7, 100_000)
    const deciles = new Array<number>(10).fill(0)
    for (const value of values) deciles[Math.floor(value * 10)]! += 1
    expect(Math.min(...values)).toBeGreaterThanOrEqual(0)
    expect(Math.max(...values)).toBeLessThan(1)
    for (const count of deciles) {
      expect(count).toBeGreaterThan(9_500)
      expect(count).toBeLessThan(10_500)
    }
    // Successive draws are not correlated (a weak mixer shows up here).
    let sameHalf = 0
    for (let index = 1; index < values.length; index++) {
      if (values[index]! < 0.5 === values[index - 1]! < 0.5) sameHalf++
    }
    expect(sameHalf / values.length).toBeGreaterThan(0.48)
    expect(sameHalf / values.length).toBeLessThan(0.52)
  })
})
