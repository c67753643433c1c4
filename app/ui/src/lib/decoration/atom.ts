// The atom both canvas decorations draw: three tilted elliptical orbits
// around a nucleus, each carrying an electron (a small cloud of dots) with a
// fading trail. Everything here is pure: the dots are placed once from a
// seeded generator, and a frame is a function of time and layout, so the
// figure is the same on every start and can be checked without a canvas.

import { createRandom } from './random'

export const ATOM_SEED = 7
export const ORBIT_COUNT = 3
/** Minor axis over major axis of every orbit. */
export const ORBIT_AXES_RATIO = 0.36

export interface AtomDesign {
  orbitPoints: number
  nucleusPoints: number
  /** Dots of the cloud around each electron. */
  cloudPoints: number
  /** Dots of the trail behind each electron. */
  trailLength: number
  /** Opacity levels including the invisible level 0. */
  opacityLevels: number
  /** Seconds for an electron to go once around its orbit. */
  revolutionSeconds: number
  /** How far the orbits swell and shrink, as a share of their size; 0 for still orbits. */
  breathing: number
  /** A dot's side as a share of the atom's radius (never below one CSS pixel). */
  dotScale: number
}

/** The small activity mark beside a session row. */
export const ATOM_LOADER: AtomDesign = {
  orbitPoints: 160,
  nucleusPoints: 60,
  cloudPoints: 24,
  trailLength: 10,
  opacityLevels: 8,
  revolutionSeconds: 1.6,
  breathing: 0,
  dotScale: 0.12,
}

/** The large figure behind the chat view. */
export const CHAT_BACKDROP: AtomDesign = {
  orbitPoints: 1100,
  nucleusPoints: 700,
  cloudPoints: 220,
  trailLength: 40,
  opacityLevels: 16,
  revolutionSeconds: 14,
  breathing: 0.035,
  dotScale: 0.005,
}

const ORBIT_JITTER = 0.05
const NUCLEUS_RADIUS = 0.14
const CLOUD_RADIUS = 0.06
/** The arc a trail covers behind its electron, in radians of orbit parameter. */
const TRAIL_ARC = Math.PI / 2
/** How far along the orbit an electron lights up the orbit's dots. */
const GLOW_ARC = 0.6
const BREATHING_SECONDS = 7
const TWINKLE_SECONDS = 2.5
const TAU = 2 * Math.PI

interface OrbitDot {
  orbit: number
  /** Position along the ellipse, in radians. */
  t: number
  /** Radial scatter around the ellipse (1 is on it). */
  scale: number
  alpha: number
}

interface LooseDot {
  x: number
  y: number
  alpha: number
  phase: number
}

/** The dots of one atom, placed once; frames only move and light them. */
export interface AtomModel {
  design: AtomDesign
  orbitDots: OrbitDot[]
  nucleus: LooseDot[]
  /** Offsets from the electron, shared by the three electrons. */
  cloud: LooseDot[]
}

/** A frame's dots in CSS pixels, each with its opacity level (1 or more). */
export interface DotList {
  xs: Float32Array
  ys: Float32Array
  levels: Uint8Array
  count: number
}

/** Where and how large the atom is drawn, in CSS pixels. */
export interface AtomLayout {
  cx: number
  cy: number
  radius: number
}

export function orbitTilt(orbit: number): number {
  return (orbit * Math.PI) / ORBIT_COUNT
}

export function buildAtomModel(design: AtomDesign, seed = ATOM_SEED): AtomModel {
  const random = createRandom(seed)
  const orbitDots: OrbitDot[] = []
  for (let orbit = 0; orbit < ORBIT_COUNT; orbit++) {
    for (let index = 0; index < design.orbitPoints; index++) {
      orbitDots.push({
        orbit,
        t: random() * TAU,
        scale: 1 + (random() - 0.5) * 2 * ORBIT_JITTER,
        alpha: 0.18 + random() * 0.3,
      })
    }
  }
  const nucleus = scatterDisc(random, design.nucleusPoints, NUCLEUS_RADIUS, 0.45)
  const cloud = scatterDisc(random, design.cloudPoints, CLOUD_RADIUS, 0.35)
  return { design, orbitDots, nucleus, cloud }
}

function scatterDisc(random: () => number, count: number, radius: number, minAlpha: number) {
  const dots: LooseDot[] = []
  for (let index = 0; index < count; index++) {
    // Squaring the uniform draw crowds the dots toward the centre.
    const distance = radius * random() ** 2
    const angle = random() * TAU
    dots.push({
      x: distance * Math.cos(angle),
      y: distance * Math.sin(angle),
      alpha: minAlpha + random() * (1 - minAlpha),
      phase: random() * TAU,
    })
  }
  return dots
}

/** The most dots one frame of `design` can hold. */
export function dotCapacity(design: AtomDesign): number {
  return (
    ORBIT_COUNT * design.orbitPoints +
    design.nucleusPoints +
    ORBIT_COUNT * (1 + design.cloudPoints + design.trailLength)
  )
}

export function createDotList(design: AtomDesign): DotList {
  const capacity = dotCapacity(design)
  return {
    xs: new Float32Array(capacity),
    ys: new Float32Array(capacity),
    levels: new Uint8Array(capacity),
    count: 0,
  }
}

/** The opacity level of `alpha`: 0 (not drawn) to `levels` - 1 (opaque). */
export function opacityLevel(alpha: number, levels: number): number {
  const clamped = Math.min(1, Math.max(0, alpha))
  return Math.round(clamped * (levels - 1))
}

/** The alpha a level is drawn with. */
export function levelAlpha(level: number, levels: number): number {
  return level / (levels - 1)
}

/** The parameter of orbit `orbit`'s electron at `seconds`. */
export function electronParameter(design: AtomDesign, orbit: number, seconds: number): number {
  return (orbit * TAU) / ORBIT_COUNT + (TAU * seconds) / design.revolutionSeconds
}

/** The orbit's size at `seconds`: 1 unless the design breathes. */
export function orbitScale(design: AtomDesign, orbit: number, seconds: number): number {
  if (design.breathing === 0) return 1
  return 1 + design.breathing * Math.sin((TAU * seconds) / BREATHING_SECONDS + (orbit * TAU) / ORBIT_COUNT)
}

/** A point of orbit `orbit` at parameter `t`, in units of the atom's radius. */
export function orbitPoint(orbit: number, t: number, scale: number): { x: number; y: number } {
  const ex = scale * Math.cos(t)
  const ey = scale * ORBIT_AXES_RATIO * Math.sin(t)
  const tilt = orbitTilt(orbit)
  return {
    x: ex * Math.cos(tilt) - ey * Math.sin(tilt),
    y: ex * Math.sin(tilt) + ey * Math.cos(tilt),
  }
}

function angularDistance(a: number, b: number): number {
  const d = Math.abs(a - b) % TAU
  return d > Math.PI ? TAU - d : d
}

/**
 * Fills `out` with the dots of the frame at `seconds`: orbits (lit near their
 * electron), the twinkling nucleus, and per orbit the electron's cloud and
 * its trail. Dots whose opacity rounds to level 0 are left out.
 */
export function renderAtomFrame(
  model: AtomModel,
  seconds: number,
  layout: AtomLayout,
  out: DotList,
): void {
  const { design } = model
  const levels = design.opacityLevels
  let count = 0
  const push = (ux: number, uy: number, alpha: number) => {
    const level = opacityLevel(alpha, levels)
    if (level === 0) return
    out.xs[count] = layout.cx + ux * layout.radius
    out.ys[count] = layout.cy + uy * layout.radius
    out.levels[count] = level
    count++
  }

  const electrons: number[] = []
  const scales: number[] = []
  for (let orbit = 0; orbit < ORBIT_COUNT; orbit++) {
    electrons.push(electronParameter(design, orbit, seconds))
    scales.push(orbitScale(design, orbit, seconds))
  }

  for (const dot of model.orbitDots) {
    const electron = electrons[dot.orbit] ?? 0
    const glow = Math.max(0, 1 - angularDistance(dot.t, electron) / GLOW_ARC) * 0.45
    const point = orbitPoint(dot.orbit, dot.t, dot.scale * (scales[dot.orbit] ?? 1))
    push(point.x, point.y, dot.alpha + glow)
  }

  const twinkle = (TAU * seconds) / TWINKLE_SECONDS
  for (const dot of model.nucleus) {
    push(dot.x, dot.y, dot.alpha * (0.7 + 0.3 * Math.sin(twinkle + dot.phase)))
  }

  for (let orbit = 0; orbit < ORBIT_COUNT; orbit++) {
    const electron = electrons[orbit] ?? 0
    const scale = scales[orbit] ?? 1
    for (let step = 1; step <= design.trailLength; step++) {
      const t = electron - (step * TRAIL_ARC) / design.trailLength
      const point = orbitPoint(orbit, t, scale)
      push(point.x, point.y, 1 - step / (design.trailLength + 1))
    }
    const centre = orbitPoint(orbit, electron, scale)
    for (const dot of model.cloud) push(centre.x + dot.x, centre.y + dot.y, dot.alpha)
    push(centre.x, centre.y, 1)
  }
  out.count = count
}

/** The side of a dot for an atom of `radius` CSS pixels. */
export function dotSize(design: AtomDesign, radius: number): number {
  return Math.max(1, radius * design.dotScale)
}
