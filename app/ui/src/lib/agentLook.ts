// How an agent looks in the switcher, the settings and the new-agent dialog:
// the icon and colour ids stored in its profile, their labels and glyphs.

import {
  Banknote,
  BookOpen,
  Bot,
  BotMessageSquare,
  Brain,
  Briefcase,
  Bug,
  Calendar,
  ChartLine,
  Cloud,
  CodeXml,
  Database,
  Feather,
  GitBranch,
  Globe,
  Languages,
  Lightbulb,
  Mail,
  Palette,
  Rocket,
  Search,
  Server,
  Shield,
  SquareTerminal,
  TestTube,
  UserRound,
  type LucideIcon,
} from '@lucide/vue'

/** What the agent fields edit; icon and color hold the ids below. */
export interface AgentFields {
  name: string
  description: string
  icon: string
  color: string
}

export interface AgentIcon {
  /** Stored in the profile's icon field. */
  id: string
  /** The tooltip and accessible name. */
  label: string
  glyph: LucideIcon
}

/** Every icon an agent can have, in the order the picker shows them. */
export const AGENT_ICONS: readonly AgentIcon[] = [
  { id: 'ai-brain', label: 'Brain', glyph: Brain },
  { id: 'user-ai', label: 'Assistant', glyph: UserRound },
  { id: 'robot', label: 'Robot', glyph: BotMessageSquare },
  { id: 'bot', label: 'Bot', glyph: Bot },
  { id: 'server-stack', label: 'Servers', glyph: Server },
  { id: 'cloud', label: 'Cloud', glyph: Cloud },
  { id: 'database', label: 'Database', glyph: Database },
  { id: 'command-line', label: 'Terminal', glyph: SquareTerminal },
  { id: 'source-code', label: 'Code', glyph: CodeXml },
  { id: 'git-branch', label: 'Git', glyph: GitBranch },
  { id: 'bug', label: 'Bug', glyph: Bug },
  { id: 'test-tube', label: 'Testing', glyph: TestTube },
  { id: 'shield', label: 'Security', glyph: Shield },
  { id: 'analytics', label: 'Analytics', glyph: ChartLine },
  { id: 'search', label: 'Research', glyph: Search },
  { id: 'book', label: 'Knowledge', glyph: BookOpen },
  { id: 'quill', label: 'Writing', glyph: Feather },
  { id: 'language', label: 'Languages', glyph: Languages },
  { id: 'paint-board', label: 'Design', glyph: Palette },
  { id: 'globe', label: 'Web', glyph: Globe },
  { id: 'mail', label: 'Mail', glyph: Mail },
  { id: 'calendar', label: 'Planning', glyph: Calendar },
  { id: 'briefcase', label: 'Business', glyph: Briefcase },
  { id: 'money', label: 'Finance', glyph: Banknote },
  { id: 'idea', label: 'Ideas', glyph: Lightbulb },
  { id: 'rocket', label: 'Launch', glyph: Rocket },
]

export interface AgentColor {
  /** Stored in the profile's color field; empty for the untinted default. */
  id: string
  label: string
  /** The classes that draw a glyph in the hue and fill a swatch with it; empty for the default. */
  text: string
  fill: string
}

// The class names are written out in full so that the stylesheet's build
// finds them in this file.
export const AGENT_COLORS: readonly AgentColor[] = [
  { id: '', label: 'Default', text: '', fill: '' },
  { id: 'red', label: 'Red', text: 'text-red-400', fill: 'bg-red-400' },
  { id: 'orange', label: 'Orange', text: 'text-orange-400', fill: 'bg-orange-400' },
  { id: 'amber', label: 'Amber', text: 'text-amber-400', fill: 'bg-amber-400' },
  { id: 'lime', label: 'Lime', text: 'text-lime-400', fill: 'bg-lime-400' },
  { id: 'emerald', label: 'Emerald', text: 'text-emerald-400', fill: 'bg-emerald-400' },
  { id: 'teal', label: 'Teal', text: 'text-teal-400', fill: 'bg-teal-400' },
  { id: 'sky', label: 'Sky', text: 'text-sky-400', fill: 'bg-sky-400' },
  { id: 'blue', label: 'Blue', text: 'text-blue-400', fill: 'bg-blue-400' },
  { id: 'violet', label: 'Violet', text: 'text-violet-400', fill: 'bg-violet-400' },
  { id: 'fuchsia', label: 'Fuchsia', text: 'text-fuchsia-400', fill: 'bg-fuchsia-400' },
  { id: 'rose', label: 'Rose', text: 'text-rose-400', fill: 'bg-rose-400' },
]

const FALLBACK_ICON = AGENT_ICONS[0] as AgentIcon

/** The glyph of an icon id; the brain for an empty or unknown id. */
export function iconFor(id: string | null | undefined): LucideIcon {
  return (AGENT_ICONS.find((icon) => icon.id === id) ?? FALLBACK_ICON).glyph
}

/** The text-colour class of a colour id; null for the default or an unknown id (the caller's colour stays). */
export function tintFor(id: string | null | undefined): string | null {
  const color = AGENT_COLORS.find((entry) => entry.id === id)
  return color === undefined || color.text === '' ? null : color.text
}
