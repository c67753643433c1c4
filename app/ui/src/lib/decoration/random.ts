// A small deterministic pseudo-random generator (mulberry32): the decorations
// place their dots from a fixed seed, so the figure is the same on every start.

/** Returns a generator of numbers in [0, 1) for the given 32-bit seed. */
export function createRandom(seed: number): () => number {
  let state = seed >>> 0
  return () => {
    state = (state + 0x6d2b79f5) >>> 0
    let mixed = state
    mixed = Math.imul(mixed ^ (mixed >>> 15), mixed | 1)
    mixed ^= mixed + Math.imul(mixed ^ (mixed >>> 7), mixed | 61)
    return ((mixed ^ (mixed >>> 14)) >>> 0) / 4294967296
  }
}
