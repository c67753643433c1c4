// Pure helpers of the Files view: which language a file is written in, how a
// size reads, and which files are pictures.

const WHOLE_NAMES: Readonly<Record<string, string>> = {
  dockerfile: 'docker',
  makefile: 'make',
  'cmakelists.txt': 'cmake',
  '.env': 'dotenv',
  '.bashrc': 'bash',
  '.zshrc': 'zsh',
  'cargo.lock': 'toml',
}

const EXTENSION_ALIASES: Readonly<Record<string, string>> = {
  mjs: 'js',
  cjs: 'js',
  mts: 'ts',
  cts: 'ts',
  h: 'c',
  hpp: 'cpp',
  cc: 'cpp',
  svg: 'xml',
  plist: 'xml',
  jsonl: 'json',
  conf: 'ini',
  cfg: 'ini',
  env: 'dotenv',
}

const IMAGE_EXTENSIONS: ReadonlySet<string> = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico'])

/** The highlighter's language for a file name, or null when the name says nothing. */
export function languageForFile(fileName: string): string | null {
  const name = fileName.toLowerCase()
  const whole = WHOLE_NAMES[name]
  if (whole !== undefined) return whole
  if (name.startsWith('.env.')) return 'dotenv'
  const dot = name.lastIndexOf('.')
  if (dot < 0) return null
  const extension = name.slice(dot + 1)
  return EXTENSION_ALIASES[extension] ?? extension
}

/** "500 B", "1.5 KB", "12.0 MB". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`
  return `${(bytes / 1048576).toFixed(1)} MB`
}

/** The file name's extension names a picture format. */
export function isImageName(fileName: string): boolean {
  const dot = fileName.lastIndexOf('.')
  return dot >= 0 && IMAGE_EXTENSIONS.has(fileName.slice(dot + 1).toLowerCase())
}

/** The last "/"-piece of a relative path. */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1)
}
